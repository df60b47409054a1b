// The proxy port's handlers as fuzz servers: each connection gets a context over one engine state
// that lives for the whole run, as the engine's does.
#pragma once

#include <chrono>
#include <memory>

#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/control/state.h"
#include "internal/proxy/context.h"

namespace veltrane::fuzz {

// Fresh at process start (disconnected, no registry); never destroyed.
inline control::EngineState& State() {
  static auto* state = new control::EngineState();
  return *state;
}

// A context for one connection, logging to `log`.
inline std::shared_ptr<const proxy::Context> NewContext(
    std::chrono::steady_clock::duration dial_timeout, Logger log) {
  return std::make_shared<const proxy::Context>(
      proxy::Context{State(), dial_timeout, std::move(log)});
}

// Runs `handle` (HandleSOCKS4, HandleSOCKS5, ...) on `socket` with a context kept for its life.
template <class Handler>
net::awaitable<void> Handle(Handler handle, tcp::socket socket,
                            std::chrono::steady_clock::duration dial_timeout, Logger log) {
  const std::shared_ptr<const proxy::Context> ctx = NewContext(dial_timeout, std::move(log));
  co_await handle(proxy::bufferedConn(std::move(socket)), *ctx);
}

}  // namespace veltrane::fuzz
