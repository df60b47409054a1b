// The two-way relay every tunnel ends in.
//
// A direction copies its first bytes through a buffer of the io thread's own: requests, replies
// and the short exchanges most tunnels carry then cost a read and a write, with no pipe to make.
// Once a read fills that buffer the direction is carrying a bulk transfer and moves its bytes with
// splice(2) from then on: socket to pipe, pipe to socket, so they never pass through user space.
// A pipe is taken from a shared pool only while the direction has bytes on the way and goes back
// as soon as its source has nothing more to give, so an idle tunnel holds neither pipe descriptors
// nor buffers. When no pipe can be had (descriptors exhausted), the direction copies through a
// 32 KiB buffer instead.
#include "internal/proxy/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "internal/common/mutex.h"
#include "internal/common/run_both.h"
#include "internal/control/traffic.h"
#include "internal/proxy/socket_io.h"

namespace veltrane::proxy {
namespace {

constexpr size_t kCopyBuffer = 32 * 1024;
// A read that fills the io thread's buffer turns the direction over to splice.
constexpr size_t kSmallRead = 16 * 1024;
// Bytes one splice call may move; the pipe is grown to hold them.
constexpr int kPipeSize = 256 * 1024;
// Empty pipes kept for reuse at most.
constexpr size_t kPipesKept = 128;

class Pipe {
 public:
  Pipe() = default;
  Pipe(Pipe&& other) noexcept : r_(std::exchange(other.r_, -1)), w_(std::exchange(other.w_, -1)) {}
  Pipe& operator=(Pipe&& other) noexcept {
    if (this != &other) {
      Close();
      r_ = std::exchange(other.r_, -1);
      w_ = std::exchange(other.w_, -1);
    }
    return *this;
  }
  ~Pipe() { Close(); }

  // A new pipe, or an invalid one when none can be made.
  static Pipe Open() {
    Pipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return p;
    p.r_ = fds[0];
    p.w_ = fds[1];
    ::fcntl(p.w_, F_SETPIPE_SZ, kPipeSize);  // the default size still works if this is refused
    return p;
  }

  bool valid() const { return r_ >= 0; }
  int r() const { return r_; }
  int w() const { return w_; }

 private:
  void Close() {
    if (r_ >= 0) ::close(r_);
    if (w_ >= 0) ::close(w_);
    r_ = w_ = -1;
  }

  int r_ = -1;
  int w_ = -1;
};

// Empty pipes for reuse, shared by every io thread. It never keeps more pipes than there are live
// directions, so when the last tunnel ends the engine holds no pipe at all. Pipes it lets go are
// closed after its lock is released (they are declared ahead of the lock, so they are destroyed
// after it): close(2) is a system call, and every io thread's Take and Return wait on this lock.
class PipePool {
 public:
  static PipePool& Instance() {
    static auto* pool = new PipePool();  // never destroyed: io threads outlive main's return
    return *pool;
  }

  // A direction starts or ends.
  void Enter() {
    MutexLock lock(mu_);
    ++live_;
  }
  void Leave() {
    std::vector<Pipe> surplus;
    MutexLock lock(mu_);
    --live_;
    while (free_.size() > live_) {
      surplus.push_back(std::move(free_.back()));
      free_.pop_back();
    }
  }

  // A pipe from the pool, a new one, or an invalid one when none can be made.
  Pipe Take() {
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        Pipe p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return Pipe::Open();
  }

  // Only empty pipes may come back; one still holding bytes is closed.
  void Return(Pipe&& p, bool empty) {
    Pipe discard = std::move(p);
    if (!empty) return;
    MutexLock lock(mu_);
    if (free_.size() < std::min(live_, kPipesKept)) free_.push_back(std::move(discard));
  }

 private:
  Mutex mu_;
  std::vector<Pipe> free_ GUARDED_BY(mu_);
  size_t live_ GUARDED_BY(mu_) = 0;
};

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Where a direction counts the bytes it has delivered: one way of a Traffic, or nowhere.
struct Meter {
  control::Traffic* traffic = nullptr;
  control::Direction way = control::Direction::kUp;

  void Add(size_t n) const {
    if (traffic && n > 0) traffic->Add(way, n);
  }
};

// The io thread's buffer for small reads. Its bytes are sent before the coroutine that read them
// next suspends, so coroutines on the same thread can share it.
char* SmallReadBuffer() {
  thread_local auto buffer = std::make_unique<char[]>(kSmallRead);
  return buffer.get();
}

// A direction of a live tunnel, counted by the pipe pool from its first splice until it ends.
class PipeUser {
 public:
  PipeUser() = default;
  PipeUser(const PipeUser&) = delete;
  PipeUser& operator=(const PipeUser&) = delete;
  ~PipeUser() {
    if (entered_) PipePool::Instance().Leave();
  }
  PipePool& Pool() {
    if (!entered_) PipePool::Instance().Enter();
    entered_ = true;
    return PipePool::Instance();
  }

 private:
  bool entered_ = false;
};

// What one small copy did.
enum class Copied {
  kNothing,  // there was nothing to read
  kPart,     // bytes that did not fill the buffer went on
  kFull,     // a full buffer went on: a bulk transfer
  kOver,     // end of stream, or a failed read or write: the direction is over
};

// Reads what `in` has now into the io thread's buffer and sends it on to `to`. Bytes `to` does not
// take at once wait in a buffer of their own, as the shared one is free again once this suspends.
net::awaitable<Copied> CopySmall(int in, tcp::socket& to, Meter meter) {
  char* buf = SmallReadBuffer();
  ssize_t got;
  do {
    got = ::recv(in, buf, kSmallRead, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) co_return WouldBlock(errno) ? Copied::kNothing : Copied::kOver;
  if (got == 0) co_return Copied::kOver;
  const size_t size = static_cast<size_t>(got);
  error_code ec;
  const size_t sent = SendNow(to, net::buffer(buf, size), ec);
  meter.Add(sent);
  if (ec) co_return Copied::kOver;
  if (sent < size) {
    std::vector<char> rest(buf + sent, buf + size);
    if (co_await SendAll(to, net::buffer(rest))) co_return Copied::kOver;
    meter.Add(rest.size());
  }
  co_return size == kSmallRead ? Copied::kFull : Copied::kPart;
}

// Copies whatever `from` has now through a buffer. Returns false when the direction is over.
net::awaitable<bool> CopyOnce(tcp::socket& from, tcp::socket& to, Meter meter) {
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  auto [rec, n] = co_await from.async_read_some(net::buffer(buf.get(), kCopyBuffer), use_nothrow);
  if (n > 0) {
    auto [wec, written] = co_await net::async_write(to, net::buffer(buf.get(), n), use_nothrow);
    meter.Add(written);
    if (wec) co_return false;
  }
  co_return !rec;
}

// Moves bytes from `from` to `to` until `from` ends or either side fails, then shuts down the
// write half of `to` so its peer sees end of stream. Two phases in sequence: first every read goes
// through the io thread's small buffer; once a read fills it, the direction is a bulk transfer and
// splices from then on.
net::awaitable<void> Pump(tcp::socket& from, tcp::socket& to, Meter meter) {
  error_code ec;
  // splice(2) honours the sockets' own non-blocking flag. The engine's sockets have it from the
  // start (TuneSocket, Serve), so this costs no system call there.
  if (!from.native_non_blocking()) from.native_non_blocking(true, ec);
  if (!ec && !to.native_non_blocking()) to.native_non_blocking(true, ec);
  const int in = from.native_handle();
  const int out = to.native_handle();
  PipeUser user;

  // Phase one: copies through the small buffer. Each round waits for bytes by peeking at one; end
  // of stream and errors end the direction there. Before a direction's first bytes, or after a
  // short read that drained the socket, it usually has to wait, so the reactor's receive makes the
  // only try.
  bool bulk = false;
  while (!ec) {
    uint8_t probe;
    auto [pec, n] = co_await Receive(from, net::buffer(&probe, 1), MSG_PEEK, Expect::kWait);
    if (pec || n == 0) break;
    // A plain read, like the peek, steps over an urgent byte, dropping it from the stream.
    const Copied copied = co_await CopySmall(in, to, meter);
    if (copied == Copied::kOver) break;
    if (copied == Copied::kFull) {
      bulk = true;
      break;
    }
    // Nothing read: the peek saw bytes the read did not get (see the urgent mark below). A read
    // that waits through the reactor settles it rather than another peek at once.
    if (copied == Copied::kNothing && !co_await CopyOnce(from, to, meter)) break;
  }

  // Phase two: splices through a pipe from the pool, or copies through a buffer of its own when
  // no pipe can be had. A round peeks first only when the last read did not fill its pipe; a bulk
  // transfer's next bytes are often there already, and then the peek costs one call and no trip
  // through the reactor.
  bool more = true;  // the last read filled its buffer or pipe: more is probably waiting
  while (bulk) {
    if (!more) {
      uint8_t probe;
      auto [pec, n] = co_await Receive(from, net::buffer(&probe, 1), MSG_PEEK, Expect::kReady);
      if (pec || n == 0) break;
    }
    PipePool& pool = user.Pool();
    Pipe pipe = pool.Take();
    if (!pipe.valid()) {
      more = false;
      if (!co_await CopyOnce(from, to, meter)) break;
      continue;
    }
    ssize_t got =
        ::splice(in, nullptr, pipe.w(), nullptr, kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got <= 0) {
      const int err = errno;
      pool.Return(std::move(pipe), true);
      if (got < 0 && err == EINTR) continue;
      if (got < 0 && !WouldBlock(err)) break;  // a read error ends the direction
      // Nothing moved. splice stops at an urgent mark: there it moves nothing, answering "try
      // again", or end of stream when the peer's FIN is already queued behind the mark, while the
      // peek, which steps over the urgent byte, sees the bytes that follow. So when the peek has
      // just seen bytes, one plain read gets past the mark: the urgent byte is dropped from the
      // stream, as it is for any reader that does not ask for urgent data, and the bytes after it
      // flow on. Without a fresh peek the direction waits (and learns of a real end) there.
      const bool peeked = !more;
      more = false;
      if (peeked && !co_await CopyOnce(from, to, meter)) break;
      continue;
    }
    more = got == kPipeSize;
    size_t held = static_cast<size_t>(got);
    while (held > 0) {
      ssize_t put =
          ::splice(pipe.r(), nullptr, out, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (put > 0) {
        held -= static_cast<size_t>(put);
        meter.Add(static_cast<size_t>(put));
      } else if (put < 0 && errno == EINTR) {
        continue;
      } else if (put < 0 && WouldBlock(errno)) {
        auto [wec] = co_await to.async_wait(tcp::socket::wait_write, use_nothrow);
        if (wec) break;
      } else {
        break;
      }
    }
    pool.Return(std::move(pipe), held == 0);
    if (held > 0) break;  // the write side failed
  }
  to.shutdown(tcp::socket::shutdown_send, ec);
}

// Client to destination: bytes already in the read-ahead buffer go first, then the socket's.
net::awaitable<void> FromClient(bufferedConn& client, tcp::socket& target, Meter meter) {
  auto& early = client.ReadAhead();
  if (early.size() > 0) {
    error_code ec = co_await SendAll(target, early.data());
    if (!ec) meter.Add(early.size());
    early.consume(early.size());
    if (ec) {
      error_code ignored;
      target.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
  early.shrink_to_fit();  // the read-ahead is not needed any more
  co_await Pump(client.Conn(), target, meter);
}

}  // namespace

net::awaitable<void> Relay(bufferedConn& clientConn, tcp::socket& targetConn,
                           control::Traffic* traffic) {
  // Client to destination runs in the awaiting coroutine, destination to client as a coroutine of
  // its own on the same strand or loop. Both sockets outlive the relay: the caller owns them.
  tcp::socket& client = clientConn.Conn();
  return RunBoth(FromClient(clientConn, targetConn, {traffic, control::Direction::kUp}),
                 Pump(targetConn, client, {traffic, control::Direction::kDown}),
                 [&client, &targetConn] {
                   // The other direction must not outlive the relay: cut its waits short.
                   error_code ignored;
                   client.cancel(ignored);
                   targetConn.cancel(ignored);
                 });
}

}  // namespace veltrane::proxy
