// The client connection as every handler receives it, and the helpers every handler shares: the
// text of a short read and the guard a handler runs its steps in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/dial/dial.h"
#include "internal/proxy/socket_io.h"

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

  // The socket itself, for readers that take a stream and a buffer (Beast's request parsers) and
  // for the relay; everything else goes through the members below.
  tcp::socket& Conn() { return conn_; }
  // The read-ahead buffer: its readable bytes come before anything still in the socket. Parsers
  // (the HTTP request-head reader) read through it, leaving what follows the head in it.
  beast::flat_buffer& ReadAhead() { return r_; }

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
  Expect NextRead() { return std::exchange(wrote_, false) ? Expect::kWait : Expect::kReady; }

  tcp::socket conn_;
  beast::flat_buffer r_;
  std::string remote_;  // "ip:port", fixed at construction
  bool wrote_ = false;  // written to since the last socket read
};

// The text of a failed ReadFull: "EOF" when nothing arrived, "unexpected EOF" when the stream
// ended part-way, otherwise the error's own text.
std::string ReadFullText(const error_code& ec, size_t got);

// Runs `body`; if an exception escapes it, logs "<tag> Recovered panic: <what>". Then closes the
// client connection in every case. The guard every tunnel handler runs its steps in.
net::awaitable<void> RecoverAndClose(std::string_view tag, bufferedConn& conn, const Logger& log,
                                     net::awaitable<void> body);

}  // namespace veltrane::proxy
