// The proxy port: one listener that tells the protocols apart by their first byte and hands each
// connection to its handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/proxy/buffered_conn.h"
#include "internal/proxy/context.h"

namespace veltrane::proxy {

// Serves one accepted connection: peeks its first byte and hands it to the matching handler, or
// closes it. Returns when the handler has returned; `ctx` is kept until then.
net::awaitable<void> multiplex(tcp::socket socket, std::shared_ptr<const Context> ctx);

// Listens on `listen_address` ("host:port", address reuse on) and serves every connection in a
// coroutine of its own, each with `ctx`. Returns only when the listener cannot be opened, with the
// error text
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
net::awaitable<std::string> Serve(std::string listen_address, std::shared_ptr<const Context> ctx,
                                  std::vector<net::io_context*> loops = {});

}  // namespace veltrane::proxy
