// The engine's traffic: the tunnels open now and the bytes all tunnels have carried each way since
// the engine started. Every tunnel adds to it on its own loop, byte counts with each read or
// write, so adding takes no lock and shares no cache line with another thread: each thread adds
// to counters of its own, and a read sums them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <unordered_map>

#include "internal/common/mutex.h"

namespace veltrane::control {

// Which way bytes went: up from the client to its destination, down back to the client.
enum class Direction { kUp, kDown };

// Thread-safe. A thread's first add takes the lock once to find its counters; later adds take
// none. The counters of a thread stay when it ends (a new thread may be given them), so this is
// meant for a fixed pool of threads such as the engine's loops, not for a thread per tunnel.
class Traffic {
 public:
  struct Totals {
    int64_t tunnels = 0;  // open now
    uint64_t up = 0;      // bytes, client to destination
    uint64_t down = 0;    // bytes, destination to client
    bool operator==(const Totals&) const = default;
  };

  Traffic();
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  // A tunnel opens or closes; the two calls may come from different threads.
  void Opened() { Bump(mine().tunnels, 1); }
  void Closed() { Bump(mine().tunnels, -1); }
  // `n` bytes went `way`.
  void Add(Direction way, uint64_t n) {
    Slot& s = mine();
    Bump(way == Direction::kUp ? s.up : s.down, n);
  }

  // The sums over every thread. Each counter is read on its own, so a read that races with adds
  // may see some of them and not others; every add is seen by the reads that come after it.
  Totals Read() const;

 private:
  // One thread's counters. Written by that thread only, read by any.
  struct alignas(64) Slot {
    std::atomic<int64_t> tunnels{0};
    std::atomic<uint64_t> up{0};
    std::atomic<uint64_t> down{0};
  };

  // A plain load and store, not a read-modify-write: the thread is the counter's only writer.
  template <class T, class D>
  static void Bump(std::atomic<T>& counter, D delta) {
    counter.store(counter.load(std::memory_order_relaxed) + static_cast<T>(delta),
                  std::memory_order_relaxed);
  }

  // The calling thread's slot.
  Slot& mine();
  Slot& find() EXCLUDES(mu_);

  // Tells instances apart in a thread's cache, never reused (an address could be).
  const uint64_t id_;

  mutable Mutex mu_;
  std::deque<Slot> slots_ GUARDED_BY(mu_);  // a deque: slots never move once made
  std::unordered_map<std::thread::id, Slot*> byThread_ GUARDED_BY(mu_);
};

// Counts one tunnel open in `traffic` (when not null) for its own lifetime.
class OpenTunnel {
 public:
  explicit OpenTunnel(Traffic* traffic) : traffic_(traffic) {
    if (traffic_) traffic_->Opened();
  }
  ~OpenTunnel() {
    if (traffic_) traffic_->Closed();
  }
  OpenTunnel(const OpenTunnel&) = delete;
  OpenTunnel& operator=(const OpenTunnel&) = delete;

 private:
  Traffic* const traffic_;
};

}  // namespace veltrane::control
