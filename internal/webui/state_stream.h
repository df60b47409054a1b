// GET /api/state: the engine's state as Server-Sent Events, so that the page shows what the engine
// does rather than what it asked for.
//
//   event: state
//   data: {"bytesDown":0,"bytesUp":0,"connected":true,"lockdown":false,"node":{...},
//          "routed":false,"tunnels":0}
//
// (one line of data). A state event goes out at once, then on every change of routed, connected,
// the node or lockdown; changes of the traffic alone (tunnels, bytesUp, bytesDown) at most once
// per coalescing interval (1 s); a comment line ": keep-alive" when nothing was written for the
// keep-alive interval (15 s). The node is null or {id, label, host, port, type, alive, latency,
// checkedAt}, checkedAt in ms since the Unix epoch, or null when it was never checked.
//
// The answer has no length and ends with the connection. A stream is an answer of the dashboard
// server like any other but for its length: nothing limits how long it lasts. What limits it is
// its reader: an event that cannot be written whole within the write time-out (a reader that has
// stopped reading) closes the stream, and at most a fixed number of streams are open at once, a
// new one past that closing the oldest. A stream holds one event at a time and its socket's send
// buffer, nothing more.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "internal/common/mutex.h"
#include "internal/common/net.h"
#include "internal/webui/backend.h"

namespace veltrane::webui {

// The state as an event's data: a JSON object, its members in key order.
std::string StateJSON(const Backend::State& state);
// The node list as /api/nodes answers it.
std::string NodesJSON(const std::vector<Backend::NodeInfo>& nodes);

struct StreamLimits {
  size_t max_streams = 32;
  std::chrono::steady_clock::duration coalesce = std::chrono::seconds(1);
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
};

// When a stream writes, given the states it reads: pure, so the pace is tested without sockets.
// One per stream, used on its strand.
class StatePacer {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Write { kNothing, kEvent, kComment };

  explicit StatePacer(const StreamLimits& limits) : limits_(limits) {}

  // What to write at `now`, `state` having just been read; what it answers counts as written
  // (an event as sent with `state`).
  Write Next(const Backend::State& state, Clock::time_point now);
  // When to read the state again, at the latest, if nothing wakes the stream first: one
  // coalescing interval on (the traffic and the node's health are looked for, not signalled),
  // sooner when a traffic change waits for its interval to end or a keep-alive falls due.
  Clock::time_point WakeAt(Clock::time_point now) const;

 private:
  const StreamLimits limits_;
  bool sent_ = false;
  Backend::State last_;         // the state of the last event
  Clock::time_point event_at_;  // when it went
  Clock::time_point write_at_;  // when anything was last written
  bool pending_ = false;        // the traffic has changed since, too soon to tell
};

// The open state streams of one dashboard. Thread-safe.
class StateStreams {
 public:
  explicit StateStreams(StreamLimits limits = {}) : limits_(limits) {}

  // Answers GET /api/state on `socket` (HTTP `version`, 10 or 11) until the reader goes, a write
  // times out, or a newer stream takes its place; the socket is left open for its owner to close.
  // Must run on the connection's strand, which must stay alive until this returns.
  net::awaitable<void> Serve(tcp::socket& socket, unsigned version, Backend& backend);

  // The streams open now.
  size_t Open() const;

 private:
  struct Stream;
  // Takes `stream` into the set; the oldest leaves it, and is closed, when the set is full.
  void enter(const std::shared_ptr<Stream>& stream) EXCLUDES(mu_);
  void leave(const std::shared_ptr<Stream>& stream) EXCLUDES(mu_);

  const StreamLimits limits_;
  mutable Mutex mu_;
  std::list<std::shared_ptr<Stream>> open_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace veltrane::webui
