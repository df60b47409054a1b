// The dashboard server: a plain HTTP/1.1 file server over the built-in file tree, on loopback.
#pragma once

#include <memory>
#include <string>

#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/webui/files.h"

namespace veltrane::webui {

// One answer of the file handler. The body points into the file tree or into `storage`, so an
// Answer is filled in place and neither copied nor moved.
struct Answer {
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  http::response<http::span_body<const char>> res;
  std::string storage;  // bodies made for this answer: error texts, multipart range bodies
  bool close = false;   // the request was malformed: close the connection after the answer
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
//   anything else           404 "404 page not found\n", text/plain; charset=utf-8, nosniff
// A folder without index.html is not found (no listings). No Last-Modified, ETag or
// Cache-Control header is sent. The answer carries the request's HTTP version; whether the
// connection stays open is left to the caller. Pure; any thread.
void ServeHTTP(const FileTree& root, const http::request_header<>& req, Answer& out);

// Serves one accepted connection with ServeHTTP over `root`, as ServeListener describes, and
// closes it. Must run on a strand or a single-threaded executor.
net::awaitable<void> ServeConn(tcp::socket socket, std::shared_ptr<const FileTree> root);

// Accepts connections from the listening `acceptor` and serves each in a coroutine of its own,
// on a strand of its own, with ServeHTTP over `root`: persistent connections and pipelined
// requests, HTTP/1.0 and 1.1, no time-outs. Request bodies are read and dropped (a body of more
// than 256 KiB closes the connection after the answer). A head over 1 MiB, or a field over
// kMaxFieldBytes, gets 431 and the end of the connection; a chunk header or trailer that does not
// end within 1 MiB ends the connection. Returns only when the acceptor fails for good (it was
// closed), with the error's text.
net::awaitable<std::string> ServeListener(tcp::acceptor& acceptor, FileTree root);

// The dashboard server: serves the sub-tree "static" of files_static() on 127.0.0.1:`port`.
// Logs "[WEBUI] Dashboard live at http://127.0.0.1:PORT" (when `logger` is set) before binding.
// Does not return while it serves; returns the error that ends it: "embedded fs: ..." when the
// file tree has no such sub-tree, "listen tcp 127.0.0.1:PORT: bind: address already in use"
// and the like when the port cannot be had.
net::awaitable<std::string> Serve(int port, Logger logger);

}  // namespace veltrane::webui
