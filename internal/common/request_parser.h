// The HTTP parsers every server of the engine reads client heads with, and the forwarder reads
// servers' answers with.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>

#include "internal/common/net.h"

namespace veltrane {

// Beast's field container stores a name or value of at most this many bytes and throws
// std::length_error for a longer one. The parser calls it from inside a read's completion, where
// such a throw would leave the io thread and end the process.
inline constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;

// http::request_parser with one difference: a field (in the head or in a chunked body's trailer)
// whose name or value is longer than kMaxFieldBytes fails the parse with http::error::header_limit
// instead of throwing. Limits on the head's and the body's size are set as on any parser.
template <class Body>
class RequestParser : public http::request_parser<Body> {
 public:
  RequestParser() = default;
  // Takes over a parser that has read the head, to read the body into another body type.
  template <class Other>
  explicit RequestParser(http::request_parser<Other>&& head)
      : http::request_parser<Body>(std::move(head)) {}

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

// http::response_parser with the same difference as RequestParser, for answers read from a server.
template <class Body>
class ResponseParser : public http::response_parser<Body> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

}  // namespace veltrane
