// The shape every control API answer must have, whatever request produced it: one response with
// the fixed head lines, a Content-Length that matches the body, and a JSON body that a standard
// parser takes. Shared by the dispatch and control API targets.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"

namespace veltrane::fuzz {

// Checks `reply`, the bytes a control API connection received; empty (closed without an answer)
// passes.
inline void CheckAPIResponse(std::string_view reply) {
  if (reply.empty()) return;
  const size_t end = reply.find("\r\n\r\n");
  Require(end != std::string_view::npos, "answer without a complete head", reply);
  const std::string_view head = reply.substr(0, end + 2);
  const std::string_view body = reply.substr(end + 4);

  std::vector<std::string_view> lines;
  for (size_t at = 0; at < head.size();) {
    const size_t eol = head.find("\r\n", at);
    lines.push_back(head.substr(at, eol - at));
    at = eol + 2;
  }
  Require(lines.size() == 8, "head is not eight lines", head);
  static constexpr std::string_view kStatus[] = {"HTTP/1.1 200 OK", "HTTP/1.1 400 Bad Request",
                                                 "HTTP/1.1 403 Forbidden",
                                                 "HTTP/1.1 404 Not Found"};
  Require(std::find(std::begin(kStatus), std::end(kStatus), lines[0]) != std::end(kStatus),
          "status line", lines[0]);
  Require(lines[1].starts_with("Access-Control-Allow-Origin: ") &&
              lines[2] == "Access-Control-Allow-Methods: GET, POST, OPTIONS" &&
              lines[3] == "Access-Control-Allow-Headers: Content-Type, Authorization" &&
              lines[4] == "Access-Control-Allow-Credentials: true" &&
              lines[7] == "Connection: close",
          "fixed head lines", head);
  for (std::string_view line : lines) {
    Require(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
            "control byte inside a head line", line);
  }
  Require(lines[6] == "Content-Length: " + std::to_string(body.size()),
          "Content-Length differs from the body", reply);
  if (lines[5] == "Content-Type: application/json") {
    boost::json::error_code ec;
    boost::json::parse(body, ec);
    Require(!ec, "JSON body a standard parser refuses", body);
  } else {
    Require(lines[5] == "Content-Type: text/plain", "content type", lines[5]);
  }
}

}  // namespace veltrane::fuzz
