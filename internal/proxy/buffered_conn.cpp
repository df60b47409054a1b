/*
 * Implements bufferedConn, a socket paired with a flat_buffer whose size is capped at kMaxHead.
 * Peek, ReadSome and ReadThrough serve buffered bytes first and refill the buffer in kReadAhead
 * chunks through Receive, while ReadFull loops over ReadSome. Write marks the connection so that
 * the next socket read is started with Expect::kWait. ReadFullText and RecoverAndClose are the
 * shared helpers for error text and for running a handler with its close guaranteed.
 */
#include "internal/proxy/buffered_conn.h"

#include <algorithm>

#include "internal/common/errno_text.h"
#include "internal/dial/socket.h"

namespace veltrane::proxy {
namespace {

// An empty string when the peer address cannot be read, so constructing never fails on a socket
// that is already gone.
std::string RemoteOf(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string() : dial::EndpointString(ep);
}

}  // namespace

bufferedConn::bufferedConn(tcp::socket socket)
    : conn_(std::move(socket)), r_(kMaxHead), remote_(RemoteOf(conn_)) {
  // The cap set above is the most the buffer may grow to; this reserves one read-ahead chunk up
  // front.
  r_.reserve(kReadAhead);
}

bufferedConn::bufferedConn(tcp::socket socket, const tcp::endpoint& remote)
    : conn_(std::move(socket)), r_(kMaxHead), remote_(dial::EndpointString(remote)) {
  r_.reserve(kReadAhead);
}

net::awaitable<error_code> bufferedConn::Peek() {
  // Loops while nothing is buffered. An error that comes with bytes is not reported here: the
  // bytes are served first, and the error surfaces on a later read.
  while (r_.size() == 0) {
    auto [ec, n] = co_await Receive(conn_, r_.prepare(kReadAhead), 0, NextRead());
    r_.commit(n);
    if (ec && r_.size() == 0) co_return ec;
  }
  co_return error_code();
}

net::awaitable<std::pair<error_code, size_t>> bufferedConn::ReadSome(net::mutable_buffer out) {
  // A large read with nothing buffered goes straight into the caller's memory, skipping a copy
  // through the buffer.
  if (r_.size() == 0 && out.size() >= kReadAhead) {
    auto [ec, n] = co_await Receive(conn_, out, 0, NextRead());
    co_return std::pair{ec, n};
  }
  // Small reads (handshake fields) go through the read-ahead, so one socket read serves several.
  if (r_.size() == 0) {
    auto [ec, n] = co_await Receive(conn_, r_.prepare(kReadAhead), 0, NextRead());
    r_.commit(n);
    // Only a read that brought nothing returns its error. If bytes came with an error, they are
    // handed out and the error waits for the next read.
    if (n == 0) co_return std::pair{ec, size_t{0}};
  }
  // Copies the smaller of the caller's space and what is buffered. For example, 10 buffered bytes
  // and a 4-byte out gives 4, and 6 stay for the next call.
  size_t n = net::buffer_copy(out, r_.data());
  r_.consume(n);
  co_return std::pair{error_code(), n};
}

net::awaitable<error_code> bufferedConn::ReadFull(net::mutable_buffer out, size_t& got) {
  got = 0;
  // An error that arrives together with the final bytes still counts as success, since got reached
  // the full size.
  while (got < out.size()) {
    auto [ec, n] = co_await ReadSome(out + got);
    got += n;
    if (ec && got < out.size()) co_return ec;
  }
  co_return error_code();
}

net::awaitable<error_code> bufferedConn::ReadThrough(uint8_t delim, std::string* out,
                                                     size_t limit) {
  // seen counts bytes before the delimiter across refills, so the limit applies to the whole line.
  // With limit 3, "abcd\n" fails once 4 bytes are seen, before the fourth is appended.
  size_t seen = 0;
  for (;;) {
    auto data = r_.data();
    const char* begin = static_cast<const char*>(data.data());
    const char* end = begin + data.size();
    const char* hit = std::find(begin, end, static_cast<char>(delim));
    const size_t take = static_cast<size_t>(hit - begin);
    if (seen + take > limit) co_return net::error::message_size;
    if (out != nullptr) out->append(begin, take);
    seen += take;
    if (hit != end) {
      // The delimiter is consumed but not appended. For example, buffered "ab\ncd" appends "ab"
      // and leaves "cd" for the next read.
      r_.consume(take + 1);
      co_return error_code();
    }
    r_.consume(take);
    auto [ec, n] = co_await Receive(conn_, r_.prepare(kReadAhead), 0, NextRead());
    r_.commit(n);
    if (ec && n == 0) co_return ec;
  }
}

net::awaitable<error_code> bufferedConn::Write(net::const_buffer data) {
  // Records the write so that NextRead makes the next socket read wait for the client's answer.
  wrote_ = true;
  return SendAll(conn_, data);
}

void bufferedConn::Close() {
  error_code ignored;
  conn_.close(ignored);
}

std::string bufferedConn::LocalAddr() const {
  error_code ec;
  auto ep = conn_.local_endpoint(ec);
  return ec ? std::string() : dial::EndpointString(ep);
}

std::string ReadFullText(const error_code& ec, size_t got) {
  // Distinguishes a stream that ended before any byte from one that ended part-way.
  if (ec == net::error::eof) return got == 0 ? "EOF" : "unexpected EOF";
  return ErrnoText(ec);
}

net::awaitable<void> RecoverAndClose(std::string_view tag, bufferedConn& conn, const Logger& log,
                                     net::awaitable<void> body) {
  // Both a std::exception and any other thrown value are caught and logged, so the Close below
  // runs on every path out of body.
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    if (log) log(std::string(tag) + " Recovered panic: " + e.what());
  } catch (...) {
    if (log) log(std::string(tag) + " Recovered panic: unknown fault");
  }
  conn.Close();
}

}  // namespace veltrane::proxy
