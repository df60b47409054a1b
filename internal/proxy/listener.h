// The proxy port: one listener, first-byte protocol sniffing, the buffered client connection and
// the two-way relay every tunnel ends in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/dial/dial.h"
#include "internal/dial/socket.h"

namespace veltrane::proxy {

using Duration = dial::Duration;

// The client connection as every handler receives it. Reads take the bytes held in the read-ahead
// buffer first, then bytes from the socket, in the order the client sent them; writes go straight
// to the socket. Owned by the coroutine that serves the connection; one reader and one writer at a
// time (the relay reads and writes it from two coroutines on the connection's strand or loop).
class bufferedConn {
 public:
  static constexpr size_t kReadAhead = 4096;
  // Request heads may make the read-ahead buffer grow up to this size.
  static constexpr size_t kMaxHead = 64 * 1024;

  // Takes the client's address from the socket (one getpeername(2)).
  explicit bufferedConn(tcp::socket socket);
  // For a connection whose peer address is already known (from accept).
  bufferedConn(tcp::socket socket, const tcp::endpoint& remote);
  bufferedConn(bufferedConn&&) = default;
  bufferedConn& operator=(bufferedConn&&) = default;

  tcp::socket& Conn() { return conn_; }
  // The read-ahead buffer: its readable bytes come before anything still in the socket. Parsers
  // (the HTTP request-head reader) read through it, leaving what follows the head in it.
  beast::flat_buffer& r() { return r_; }

  // Waits until at least one byte is buffered. Fails on end of stream or a read error.
  net::awaitable<error_code> Peek();
  // The first buffered byte; only after a successful Peek.
  uint8_t PeekedByte() const { return static_cast<const uint8_t*>(r_.data().data())[0]; }

  // Reads what is available: from the buffer when it holds bytes, else one socket read.
  net::awaitable<std::pair<error_code, size_t>> ReadSome(net::mutable_buffer out);
  // Reads exactly out.size() bytes. On failure `got` tells how many arrived (net::error::eof when
  // the stream ended early); ReadFullText turns the pair into the error text.
  net::awaitable<error_code> ReadFull(net::mutable_buffer out, size_t& got);
  // Reads up to and including the next `delim` byte. The bytes before it are appended to `out`
  // when it is given, otherwise dropped as they arrive. More than `limit` bytes before the
  // delimiter fail with net::error::message_size; end of stream fails with net::error::eof.
  net::awaitable<error_code> ReadThrough(uint8_t delim, std::string* out, size_t limit);
  // Writes all of `data`.
  net::awaitable<error_code> Write(net::const_buffer data);

  void Close();
  const std::string& RemoteAddr() const { return remote_; }
  std::string LocalAddr() const;

 private:
  // How the next socket read starts: after a write the client has to answer first.
  dial::Expect NextRead() {
    return std::exchange(wrote_, false) ? dial::Expect::kWait : dial::Expect::kReady;
  }

  tcp::socket conn_;
  beast::flat_buffer r_;
  std::string remote_;  // "ip:port", fixed at construction
  bool wrote_ = false;  // written to since the last socket read
};

// The text of a failed ReadFull: "EOF" when nothing arrived, "unexpected EOF" when the stream
// ended part-way, otherwise the error's own text.
std::string ReadFullText(const error_code& ec, size_t got);

// Copies bytes both ways until both directions have ended, then returns; closes nothing. Bytes
// already in the client's read-ahead buffer go first. Each direction copies short reads through a
// buffer of the io thread's own; once a read fills it, the direction moves its bytes with splice(2)
// through a pipe it holds only while bytes are on the way (or through a 32 KiB buffer when no pipe
// can be had), so an idle tunnel holds neither. When a direction's source ends (end of stream or
// error), the other side's write half is shut down, so each peer sees end of stream. Read and
// write errors end their direction silently. Urgent (out-of-band) bytes are dropped from the
// stream and the bytes after them relayed. splice(2) into a socket whose peer has gone raises
// SIGPIPE: the process must ignore that signal (the engine does from start-up).
net::awaitable<void> Relay(bufferedConn& clientConn, tcp::socket& targetConn);

// Runs `body`; if an exception escapes it, logs "<tag> Recovered panic: <what>". Then closes the
// client connection in every case. The guard every tunnel handler runs its steps in.
net::awaitable<void> RecoverAndClose(std::string_view tag, bufferedConn& conn, const Logger& log,
                                     net::awaitable<void> body);

// Serves one accepted connection: peeks its first byte and hands it to the matching handler, or
// closes it. Returns when the handler has returned.
net::awaitable<void> multiplex(tcp::socket socket, Duration dial_timeout, Logger log);

// Listens on `listen_address` ("host:port", address reuse on) and serves every connection in a
// coroutine of its own. Returns only when the listener cannot be opened, with the error text
// ("listen tcp 127.0.0.1:1080: bind: address already in use").
//
// With `loops` empty, connections are accepted and served on the calling coroutine's executor,
// each on a strand of its own. Otherwise the caller must be running on loops.front(), which
// accepts, and every loop in `loops` is run by exactly one thread. Each connection is given to one
// loop and stays there for its whole life: its handlers, timers, dial and relay never run on
// another thread, so they need no strand. The accepting loop keeps a connection while it serves
// at most a few more connections than the least busy other loop, so at light load nothing wakes
// a second thread; beyond that the least busy loop gets it. The loops must outlive the listener
// (the engine's live as long as the process).
net::awaitable<std::string> Serve(std::string listen_address, Duration dial_timeout, Logger log,
                                  std::vector<net::io_context*> loops = {});

}  // namespace veltrane::proxy
