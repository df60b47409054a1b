// The one way the engine's HTTP servers read a request body they answer from: into a string that
// grows with the bytes that arrive, under a limit. A declared length is only the client's claim,
// so nothing is reserved ahead of the bytes (a string body would reserve all of it at once, and a
// client that declares 64 KiB and sends nothing would hold that much for as long as it waits).
#pragma once

#include <string>

#include "internal/common/net.h"

namespace veltrane {

enum class BodyRead {
  kOk,        // the whole body is in `out`
  kTooLarge,  // more than `limit` bytes, declared or arriving; the rest is not read
  kBroken,    // the framing is broken or the peer has gone
};

// Whether the head read by `parser` declares a body longer than `limit` (Content-Length): such a
// body is refused before a byte of it is read, and before a client waiting to send it is told to.
bool DeclaredOver(const http::request_parser<http::buffer_body>& parser, size_t limit);

// Reads the body of the request whose head `parser` has read, appending it to `out`. `socket`
// and `buffer` are the ones the head was read with.
net::awaitable<BodyRead> ReadBody(tcp::socket& socket, beast::flat_buffer& buffer,
                                  http::request_parser<http::buffer_body>& parser, size_t limit,
                                  std::string& out);

}  // namespace veltrane
