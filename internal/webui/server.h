// The dashboard server: a plain HTTP/1.1 file server over the built-in file tree, on loopback.
#pragma once

#include <memory>
#include <string>

#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/webui/files.h"
#include "internal/webui/handler.h"

namespace veltrane::webui {
class API;
}

namespace veltrane::webui {

// Serves one accepted connection with ServeHTTP over `root`, as ServeListener describes, and
// closes it; with an `api`, the requests it claims go to it instead. Must run on a strand or a
// single-threaded executor.
net::awaitable<void> ServeConn(tcp::socket socket, std::shared_ptr<const FileTree> root,
                               std::shared_ptr<API> api = nullptr);

// Accepts connections from the listening `acceptor` and serves each in a coroutine of its own,
// on a strand of its own, with ServeHTTP over `root`: persistent connections and pipelined
// requests, HTTP/1.0 and 1.1, no time-outs. Request bodies are read and dropped (a body of more
// than 256 KiB closes the connection after the answer). A head over 1 MiB, or a field over
// kMaxFieldBytes, gets 431 and the end of the connection; a chunk header or trailer that does not
// end within 1 MiB ends the connection. Returns only when the acceptor fails for good (it was
// closed), with the error's text. With an `api`, the /api/ requests are its to answer (api.h).
net::awaitable<std::string> ServeListener(tcp::acceptor& acceptor, FileTree root,
                                          std::shared_ptr<API> api = nullptr);

// The dashboard server: serves the sub-tree "static" of files_static() on 127.0.0.1:`port`.
// Logs "[WEBUI] Dashboard live at http://127.0.0.1:PORT" (when `logger` is set) before binding.
// Does not return while it serves; returns the error that ends it: "embedded fs: ..." when the
// file tree has no such sub-tree, "listen tcp 127.0.0.1:PORT: bind: address already in use"
// and the like when the port cannot be had. With an `api` (made for the same port), the server
// also answers the pages' /api/ requests through it, and serves the pages with local copies of
// their outside style sheets (WithLocalAssets over the sub-trees "static" and "assets").
net::awaitable<std::string> Serve(int port, Logger logger, std::shared_ptr<API> api = nullptr);

}  // namespace veltrane::webui
