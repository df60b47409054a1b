/*
 * Reads a request body piece by piece into a string, refusing it once the declared or arrived
 * bytes exceed the limit.
 */
#include "internal/common/body_reader.h"

#include <array>

namespace veltrane {

bool DeclaredOver(const http::request_parser<http::buffer_body>& parser, size_t limit) {
  const boost::optional<uint64_t> length = parser.content_length();
  return length && *length > limit;
}

net::awaitable<BodyRead> ReadBody(tcp::socket& socket, beast::flat_buffer& buffer,
                                  http::request_parser<http::buffer_body>& parser, size_t limit,
                                  std::string& out) {
  if (DeclaredOver(parser, limit)) co_return BodyRead::kTooLarge;
  // Small on purpose: this frame lives as long as a slow body takes to arrive.
  std::array<char, 1024> chunk;
  while (!parser.is_done()) {
    // Each pass points the parser at the whole chunk again; the parser lowers size by what it
    // writes.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, use_nothrow);
    const size_t got = chunk.size() - parser.get().body().size;
    // E.g. with limit 8 and 5 bytes held, a piece of 4 exceeds the 3 left and is refused.
    if (got > limit - out.size()) co_return BodyRead::kTooLarge;
    out.append(chunk.data(), got);
    // need_buffer means the chunk filled up rather than a failure; its bytes are already kept, so
    // reading goes on.
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return BodyRead::kBroken;
  }
  co_return BodyRead::kOk;
}

}  // namespace veltrane
