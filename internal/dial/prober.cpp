#include "internal/dial/prober.h"

#include "internal/dial/dial.h"
#include "internal/dial/socket.h"

namespace veltrane::dial {

struct Prober::Batch {
  std::vector<ProbeTarget> targets;
  Duration timeout;
  OnResult on_result;
  OnDone on_done;
  size_t next = 0;       // the first target not yet started
  size_t remaining = 0;  // targets not yet ended
};

Prober::Prober(size_t max_in_flight)
    : max_in_flight_(std::max<size_t>(1, max_in_flight)),
      work_(ioc_.get_executor()),
      thread_([this] { ioc_.run(); }) {}

Prober::~Prober() {
  work_.reset();
  ioc_.stop();
  thread_.join();
}

void Prober::Submit(std::vector<ProbeTarget> targets, Duration timeout, OnResult on_result,
                    OnDone on_done) {
  auto batch = std::make_shared<Batch>();
  batch->remaining = targets.size();
  batch->targets = std::move(targets);
  batch->timeout = timeout;
  batch->on_result = std::move(on_result);
  batch->on_done = std::move(on_done);
  net::post(ioc_, [this, batch = std::move(batch)] {
    if (batch->targets.empty()) {
      if (batch->on_done) batch->on_done();
      return;
    }
    queue_.push_back(batch);
    Pump();
  });
}

void Prober::Pump() {
  while (!queue_.empty() && in_flight_.load(std::memory_order_relaxed) < max_in_flight_) {
    std::shared_ptr<Batch> batch = queue_.front();
    const size_t index = batch->next++;
    if (batch->next == batch->targets.size()) queue_.pop_front();
    in_flight_.fetch_add(1, std::memory_order_relaxed);
    net::co_spawn(ioc_, ProbeOne(std::move(batch), index), net::detached);
  }
}

net::awaitable<void> Prober::ProbeOne(std::shared_ptr<Batch> batch, size_t index) {
  const ProbeTarget& target = batch->targets[index];
  ProbeResult result;
  result.address = JoinHostPort(target.host, std::to_string(target.port));
  const auto begin = std::chrono::steady_clock::now();
  DialResult dialled = co_await Dial(result.address, batch->timeout);
  result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begin)
                          .count();
  result.ok = dialled.ok();
  if (result.ok) {
    error_code ignored;
    dialled.socket.close(ignored);
  } else {
    result.error = std::move(dialled.error);
  }
  // The slot is free before the callbacks run, so a batch submitted from one is not held back by
  // it. The next probe starts from a handler of its own: a probe that ends without waiting on
  // anything ends inside Pump's co_spawn, and starting the next one right here would nest every
  // such probe of a batch inside the one before it, one stack level each.
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  net::post(ioc_, [this] { Pump(); });
  if (batch->on_result) batch->on_result(index, result);
  if (--batch->remaining == 0 && batch->on_done) batch->on_done();
}

}  // namespace veltrane::dial
