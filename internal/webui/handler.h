// The dashboard's request handler: the answer to one request head over the built-in file tree.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/net.h"
#include "internal/webui/files.h"

namespace veltrane::webui {

// A request head's text (its method, target or a field) as a std::string_view.
inline std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// One answer of the file handler. The body points into the file tree or into `storage`, so an
// Answer is filled in place and neither copied nor moved.
struct Answer {
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  http::response<http::span_body<const char>> res;
  std::string storage;  // bodies made for this answer: error texts, multipart range bodies
  bool close = false;   // the request was malformed: close the connection after the answer
  // The answer has been written already, by whoever filled this (a stream that ends with its
  // connection): nothing more is sent, and the connection closes.
  bool written = false;
};

// The static-file handler: fills `out` with the answer to the request head `req` over `root`,
// for any request method (HEAD gets the headers of GET, Content-Length included, and no body).
//   "/"                     200, root's index.html
//   ".../index.html"        301, Location "./" (the query string kept)
//   a file path             200, the bytes; the type from the name's extension, Content-Length,
//                           Accept-Ranges: bytes; byte ranges give 206 (one range), 206
//                           multipart/byteranges (up to 32 that do not overlap), 200 and the
//                           whole file (more, or overlapping), or 416 (none satisfiable)
//   a file path + "/"       301 to "../NAME"
//   a path that is not clean ("//", "/./", "/../")  301 to the cleaned path
// A Location is percent-encoded where a URL may not hold a byte as it is (`\` included); one that
// would not fit in a header field gets 414 "414 URI Too Long\n" instead.
//   anything else           404 "404 page not found\n", text/plain; charset=utf-8, nosniff
// A folder without index.html is not found (no listings). No Last-Modified, ETag or
// Cache-Control header is sent. The answer carries the request's HTTP version; whether the
// connection stays open is left to the caller. Pure; any thread.
void ServeHTTP(const FileTree& root, const http::request_header<>& req, Answer& out);

}  // namespace veltrane::webui
