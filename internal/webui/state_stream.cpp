/*
 * Serves the dashboard's live state as a server-sent event stream and renders backend state and
 * node lists as JSON. For each stream, Serve registers it with StateStreams and writes the
 * response head. It then loops: read the backend state, ask a StatePacer whether to send an event,
 * a keep-alive comment or nothing, write within a deadline, then wait on the backend. A second
 * coroutine watches the reader, and whichever ends first ends the stream. StateStreams keeps open
 * streams in arrival order under mu_; past max_streams, it shuts down the oldest one's socket on
 * that stream's strand.
 */
#include "internal/webui/state_stream.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "internal/common/deadline.h"
#include "internal/jsonx/json.h"

namespace veltrane::webui {
namespace {

using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A stream's socket sends through a small buffer of its own, so a reader that stops reading
// stalls the stream's next write soon and the kernel holds little for it meanwhile.
constexpr int kSendBuffer = 32 * 1024;

// A change in any of these fields sends an event at once; only the SameTraffic fields are held
// back by the coalesce limit.
bool SameShown(const Backend::State& a, const Backend::State& b) {
  return a.routed == b.routed && a.connected == b.connected && a.node == b.node &&
         a.lockdown == b.lockdown;
}

bool SameTraffic(const Backend::State& a, const Backend::State& b) {
  return a.tunnels == b.tunnels && a.bytes_up == b.bytes_up && a.bytes_down == b.bytes_down;
}

std::string Unsigned(uint64_t v) { return std::to_string(v); }

std::string NodeJSON(const Backend::NodeInfo& n) {
  return jsonx::Object::Map()
      .Add("alive", jsonx::Bool(n.alive))
      .Add("checkedAt",
           n.checked_at_ms > 0 ? jsonx::Int(n.checked_at_ms) : std::string(jsonx::kNull))
      .Add("host", jsonx::String(n.host))
      .Add("id", jsonx::String(n.id))
      .Add("label", jsonx::String(n.label))
      .Add("latency", jsonx::Int(n.latency_ms))
      .Add("port", jsonx::Int(n.port))
      .Add("type", jsonx::String(n.type))
      .Text();
}

net::awaitable<error_code> WriteAll(tcp::socket& socket, std::string text) {
  // The error comes back as a value instead of an exception. The byte count is unused because
  // async_write either writes the whole buffer or reports an error.
  auto [ec, n] = co_await net::async_write(socket, net::buffer(text), use_nothrow);
  co_return ec;
}

// Writes `text` whole before `deadline`; false when it failed or ran out of time.
net::awaitable<bool> WriteWithin(tcp::socket& socket, std::string text,
                                 Clock::time_point deadline) {
  net::awaitable<error_code> write = WriteAll(socket, std::move(text));  // named first (GCC 12)
  std::optional<error_code> ec = co_await WithDeadline(std::move(write), deadline);
  // An empty optional means the deadline came first, which counts as failure just like a write
  // error.
  co_return ec && !*ec;
}

// Ends when the reader has gone: end of stream or an error. What a reader sends is dropped.
net::awaitable<void> WatchReader(tcp::socket& socket) {
  std::array<char, 512> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), use_nothrow);
    // Any error, end of stream included, ends the watch.
    if (ec) co_return;
  }
}

}  // namespace

std::string StateJSON(const Backend::State& s) {
  return jsonx::Object::Map()
      .Add("bytesDown", Unsigned(s.bytes_down))
      .Add("bytesUp", Unsigned(s.bytes_up))
      .Add("connected", jsonx::Bool(s.connected))
      .Add("lockdown", jsonx::Bool(s.lockdown))
      .Add("node", s.node ? NodeJSON(*s.node) : std::string(jsonx::kNull))
      .Add("routed", jsonx::Bool(s.routed))
      .Add("tunnels", jsonx::Int(s.tunnels))
      .Text();
}

std::string NodesJSON(const std::vector<Backend::NodeInfo>& nodes) {
  std::vector<std::string> items;
  items.reserve(nodes.size());
  for (const Backend::NodeInfo& n : nodes) {
    // Unlike NodeJSON, each entry carries credentials and failures and has no checkedAt.
    items.push_back(jsonx::Object::Map()
                        .Add("alive", jsonx::Bool(n.alive))
                        .Add("credentials", jsonx::Bool(n.credentials))
                        .Add("failures", jsonx::Int(n.failures))
                        .Add("host", jsonx::String(n.host))
                        .Add("id", jsonx::String(n.id))
                        .Add("label", jsonx::String(n.label))
                        .Add("latency", jsonx::Int(n.latency_ms))
                        .Add("port", jsonx::Int(n.port))
                        .Add("type", jsonx::String(n.type))
                        .Text());
  }
  return jsonx::Array(items);
}

StatePacer::Write StatePacer::Next(const Backend::State& state, Clock::time_point now) {
  // Traffic is compared with the last state sent, not the last one seen, so a change stays pending
  // until an event carries it.
  const bool traffic_changed = sent_ && !SameTraffic(state, last_);
  if (!sent_ || !SameShown(state, last_) ||
      (traffic_changed && now - event_at_ >= limits_.coalesce)) {
    sent_ = true;
    last_ = state;
    event_at_ = write_at_ = now;
    pending_ = false;
    return Write::kEvent;
  }
  pending_ = traffic_changed;
  // Keep-alive is timed from the last write of either kind, so a comment goes out only on an
  // otherwise silent stream.
  if (now - write_at_ >= limits_.keep_alive) {
    write_at_ = now;
    return Write::kComment;
  }
  return Write::kNothing;
}

StatePacer::Clock::time_point StatePacer::WakeAt(Clock::time_point now) const {
  // Even with nothing pending, the stream wakes at least every coalesce interval, and no later
  // than when the next keep-alive is due.
  Clock::time_point at = std::min(now + limits_.coalesce, write_at_ + limits_.keep_alive);
  if (pending_) at = std::min(at, event_at_ + limits_.coalesce);
  return at;
}

// One open stream, as the set knows it. Touched on the stream's strand only, but for the
// constant executor.
struct StateStreams::Stream {
  explicit Stream(net::any_io_executor ex, tcp::socket& s) : strand(std::move(ex)), socket(&s) {}
  const net::any_io_executor strand;
  tcp::socket* socket;  // null once the stream is over
};

void StateStreams::enter(const std::shared_ptr<Stream>& stream) {
  std::shared_ptr<Stream> oldest;
  {
    MutexLock lock(mu_);
    open_.push_back(stream);
    // The new stream always stays. When it brings the count over max_streams, the earliest entered
    // stream is evicted.
    if (open_.size() > limits_.max_streams) {
      oldest = std::move(open_.front());
      open_.pop_front();
    }
  }
  // The shutdown is posted outside the lock to the evicted stream's strand, where its socket
  // pointer is read and cleared.
  if (!oldest) return;
  // Its reader sees the end of the stream at once; the stream itself ends when its watch of the
  // reader sees the same.
  net::post(oldest->strand, [oldest] {
    // The stream may have ended before this runs; Leave has then cleared the pointer, so the
    // socket is not touched.
    if (oldest->socket == nullptr) return;
    error_code ignored;
    oldest->socket->shutdown(tcp::socket::shutdown_both, ignored);
  });
}

void StateStreams::leave(const std::shared_ptr<Stream>& stream) {
  MutexLock lock(mu_);
  open_.remove(stream);
}

size_t StateStreams::Open() const {
  MutexLock lock(mu_);
  return open_.size();
}

net::awaitable<void> StateStreams::Serve(tcp::socket& socket, unsigned version, Backend& backend) {
  auto ex = co_await net::this_coro::executor;
  auto stream = std::make_shared<Stream>(ex, socket);
  enter(stream);
  // Out of the set on every way out, its socket forgotten first.
  struct Leave {
    StateStreams& streams;
    std::shared_ptr<Stream> stream;
    ~Leave() {
      // Cleared before leaving the set, so a shutdown already posted for this stream finds null
      // instead of a socket that may be gone.
      stream->socket = nullptr;
      streams.leave(stream);
    }
  } on_end{*this, stream};
  error_code ignored;
  // A failure to shrink the buffer is ignored, and the stream runs with the default size.
  socket.set_option(net::socket_base::send_buffer_size(kSendBuffer), ignored);

  auto pump = [&]() -> net::awaitable<void> {
    // The response has no length and says Connection: close, so the body runs until either side
    // closes.
    std::string head = std::string(version == 10 ? "HTTP/1.0" : "HTTP/1.1") +
                       " 200 OK\r\nCache-Control: no-store\r\nConnection: close\r\n"
                       "Content-Type: text/event-stream\r\nX-Content-Type-Options: nosniff\r\n\r\n";
    if (!co_await WriteWithin(socket, std::move(head), Clock::now() + limits_.write_timeout)) {
      co_return;
    }
    StatePacer pacer(limits_);
    for (;;) {
      const Backend::State state = backend.GetState();
      std::string text;
      switch (pacer.Next(state, Clock::now())) {
        case StatePacer::Write::kEvent:
          text = "event: state\ndata: " + StateJSON(state) + "\n\n";
          break;
        case StatePacer::Write::kComment:
          text = ": keep-alive\n\n";
          break;
        case StatePacer::Write::kNothing:
          break;
      }
      if (!text.empty()) {
        const bool written =
            co_await WriteWithin(socket, std::move(text), Clock::now() + limits_.write_timeout);
        if (!written) co_return;
      }
      // Passes the version just sent or seen and the pacer's wake time, so the loop runs again for
      // a newer state or when a write may be due.
      co_await backend.WaitForState(state.version, pacer.WakeAt(Clock::now()));
    }
  };
  // Named first (GCC 12: see internal/common/net.h).
  net::awaitable<void> writes = pump();
  net::awaitable<void> reader = WatchReader(socket);
  // The || operator finishes when either side completes and cancels the other. A failed write
  // stops the watch, and a reader that has gone, or an eviction's shutdown, stops the writes.
  co_await (std::move(writes) || std::move(reader));
}

}  // namespace veltrane::webui
