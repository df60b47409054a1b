// What every connection on the proxy port works with.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/common/log.h"
#include "internal/control/failover.h"
#include "internal/control/state.h"
#include "internal/proxy/buffered_conn.h"

namespace veltrane::proxy {

// Shared by every connection of one listener and constant once it starts. The listener holds it
// by shared_ptr in each connection's frame, so a handler's reference stays valid for the
// connection's whole life; the state must outlive every connection.
struct Context {
  // Changed by the control API, read by every new tunnel (route mode) and status answer.
  control::EngineState& state;
  // Bounds one outbound dial: name resolution and connection set-up, or the whole set-up through a
  // node in route mode.
  Duration dial_timeout;
  Logger log;
  // Plain HTTP proxy requests (an absolute http:// URL as the target) are forwarded (forward.h).
  // Off: they reach the control API by their path, and only G, O and P start an HTTP request.
  bool forward_http = false;
  // How long a forwarded request waits for the server's answer head once it has been sent whole.
  Duration response_timeout = std::chrono::seconds(60);
  // The ports of the engine's other loopback listeners (the dashboard's). A forward whose
  // connection lands on a loopback address at one of these, or at the proxy port itself, would come
  // back to the engine and is refused.
  std::vector<uint16_t> own_ports = {};
  // Route failover (--failover), or null: told how each dial through a node went, and what makes
  // a tunnel whose node did not answer wait for the engine to move to another one.
  control::Failover* failover = nullptr;
};

}  // namespace veltrane::proxy
