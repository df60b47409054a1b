// The helper threads that run blocking name lookups for the dialler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>

#include "internal/common/mutex.h"

namespace veltrane::dial {

// Runs jobs (blocking lookups) on helper threads, so a slow lookup never stalls an io thread or
// another lookup: every queued job has a thread of its own, either an idle one or a new one (up to
// `max_threads`, far more than the lookups that can be under way at once, since each holds a
// client's connection and the resolver's socket; beyond that, jobs wait for the first thread to
// come free). Threads that stay idle for `idle_exit` end. Thread-safe.
class LookupPool {
 public:
  static constexpr int kDefaultMaxThreads = 8192;

  // The engine's pool. Never destroyed: its threads may still run when main returns.
  static LookupPool& Instance();

  explicit LookupPool(int max_threads = kDefaultMaxThreads,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  // Runs the jobs still queued, then waits for every thread to end.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  void Submit(std::function<void()> job);

 private:
  void Work();

  const int max_threads_;
  const std::chrono::milliseconds idle_exit_;
  Mutex mu_;
  std::condition_variable work_;     // a job was queued, or the pool is closing
  std::condition_variable stopped_;  // the last thread ended
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  int threads_ GUARDED_BY(mu_) = 0;  // Threads that exist.
  // Threads waiting for a job. A woken thread counts until it has taken its
  // job, so as long as no more jobs are queued than this, each has a thread on its way.
  int idle_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace veltrane::dial
