#include "internal/dial/lookup_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace veltrane::dial {

LookupPool& LookupPool::Instance() {
  static auto* pool = new LookupPool();
  return *pool;
}

LookupPool::LookupPool(int max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads), idle_exit_(idle_exit) {}

LookupPool::~LookupPool() {
  MutexLock lock(mu_);
  closing_ = true;
  work_.notify_all();
  while (threads_ != 0) lock.Wait(stopped_);
}

void LookupPool::Submit(std::function<void()> job) {
  MutexLock lock(mu_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= static_cast<size_t>(idle_)) {
    work_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;
  try {
    std::thread([this] { Work(); }).detach();
    ++threads_;  // counted once it exists; it cannot take the lock before this is done
  } catch (const std::system_error&) {
    // No thread could be made: the job waits for one of the existing threads, if any.
  }
}

void LookupPool::Work() {
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    const auto idle_end = std::chrono::steady_clock::now() + idle_exit_;
    while (jobs_.empty() && !closing_ && lock.WaitUntil(work_, idle_end)) {
    }
    --idle_;
    if (jobs_.empty()) break;  // idle for too long, or closing
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.Unlock();
    job();
    job = nullptr;  // whatever the job holds is released outside the lock
    lock.Lock();
  }
  if (--threads_ == 0) stopped_.notify_all();
}

}  // namespace veltrane::dial
