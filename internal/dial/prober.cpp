#include "internal/dial/prober.h"

#include <unistd.h>

#include <optional>

#include "internal/common/wakeup.h"
#include "internal/dial/socket.h"

namespace veltrane::dial {

using Clock = std::chrono::steady_clock;

struct Prober::Batch {
  std::vector<ProbeAddress> targets;
  Duration timeout;
  OnResult on_result;
  OnDone on_done;
  // Set by Open: no probe of the batch runs past it, and its connection, open or not, goes to
  // on_open instead of being closed.
  Clock::time_point deadline = Clock::time_point::max();
  std::function<void(DialResult)> on_open;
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

void Prober::Submit(std::vector<ProbeAddress> targets, Duration timeout, OnResult on_result,
                    OnDone on_done) {
  auto batch = std::make_shared<Batch>();
  batch->remaining = targets.size();
  batch->targets = std::move(targets);
  batch->timeout = timeout;
  batch->on_result = std::move(on_result);
  batch->on_done = std::move(on_done);
  Enqueue(std::move(batch));
}

void Prober::Enqueue(std::shared_ptr<Batch> batch) {
  net::post(ioc_, [this, batch = std::move(batch)] {
    if (batch->targets.empty()) {
      if (batch->on_done) batch->on_done();
      return;
    }
    queue_.push_back(batch);
    StartQueued();
  });
}

net::awaitable<std::vector<ProbeResult>> Prober::ProbeAll(std::vector<ProbeAddress> targets,
                                                          Duration timeout) {
  // The results are written on the prober's thread and read here only after the post that says
  // they are complete; the wake-up is used on this coroutine's executor only.
  struct Waiter {
    explicit Waiter(net::any_io_executor ex) : wake(ex), ex(ex) {}
    Wakeup wake;
    const net::any_io_executor ex;
    bool done = false;
  };
  auto waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
  auto results = std::make_shared<std::vector<ProbeResult>>(targets.size());
  Submit(
      std::move(targets), timeout, [results](size_t i, const ProbeResult& r) { (*results)[i] = r; },
      [waiter]() mutable {
        const net::any_io_executor ex = waiter->ex;
        net::post(ex, [w = std::move(waiter)] {
          w->done = true;
          w->wake.Notify();
        });
      });
  while (!waiter->done) co_await waiter->wake.Wait();
  co_return std::move(*results);
}

net::awaitable<DialResult> Prober::Open(ProbeAddress target, Duration timeout) {
  struct Waiter {
    explicit Waiter(net::any_io_executor ex) : wake(ex), ex(ex) {}
    Wakeup wake;
    const net::any_io_executor ex;
    std::optional<DialResult> result;
  };
  const auto deadline = Clock::now() + timeout;
  auto waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
  const std::string address = JoinHostPort(target.host, std::to_string(target.port));
  auto batch = std::make_shared<Batch>();
  batch->targets.push_back(std::move(target));
  batch->remaining = 1;
  batch->timeout = timeout;
  batch->deadline = deadline;
  batch->on_open = [waiter](DialResult dialled) mutable {
    // The connection moves to the caller's executor: its descriptor is registered there instead.
    DialResult handed{tcp::socket(waiter->ex), std::move(dialled.error), dialled.timed_out};
    if (handed.ok()) {
      error_code ec;
      const tcp::endpoint local = dialled.socket.local_endpoint(ec);
      if (!ec) {
        const int fd = dialled.socket.release(ec);  // on failure the socket still owns it
        if (!ec) {
          handed.socket.assign(local.protocol(), fd, ec);
          if (ec) ::close(fd);
        }
      }
      if (ec) handed.error = "dial tcp: " + ec.message();
    }
    const net::any_io_executor ex = waiter->ex;
    net::post(ex, [w = std::move(waiter), handed = std::move(handed)]() mutable {
      w->result = std::move(handed);
      w->wake.Notify();
    });
  };
  Enqueue(std::move(batch));
  while (!waiter->result) {
    co_await waiter->wake.WaitUntil(deadline);
    if (Clock::now() >= deadline) break;  // the deadline came first
  }
  if (waiter->result) co_return std::move(*waiter->result);
  co_return DialResult{tcp::socket(waiter->ex), "dial tcp " + address + ": i/o timeout", true};
}

void Prober::StartQueued() {
  while (!queue_.empty() && in_flight_.load(std::memory_order_relaxed) < max_in_flight_) {
    std::shared_ptr<Batch> batch = queue_.front();
    const size_t index = batch->next++;
    if (batch->next == batch->targets.size()) queue_.pop_front();
    in_flight_.fetch_add(1, std::memory_order_relaxed);
    net::co_spawn(ioc_, ProbeOne(std::move(batch), index), net::detached);
  }
}

net::awaitable<void> Prober::ProbeOne(std::shared_ptr<Batch> batch, size_t index) {
  const ProbeAddress& target = batch->targets[index];
  ProbeResult result;
  result.address = JoinHostPort(target.host, std::to_string(target.port));
  const auto begin = Clock::now();
  DialResult dialled =
      co_await Dial(result.address, std::min<Duration>(batch->timeout, batch->deadline - begin));
  result.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
  result.ok = dialled.ok();
  result.error = dialled.error;
  if (batch->on_open) {
    batch->on_open(std::move(dialled));
  } else if (result.ok) {
    error_code ignored;
    dialled.socket.close(ignored);
  }
  // The slot is free before the callbacks run, so a batch submitted from one is not held back by
  // it. The next probe starts from a handler of its own: a probe that ends without waiting on
  // anything ends inside StartQueued's co_spawn, and starting the next one right here would nest
  // every such probe of a batch inside the one before it, one stack level each.
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  net::post(ioc_, [this] { StartQueued(); });
  if (batch->on_result) batch->on_result(index, result);
  if (--batch->remaining == 0 && batch->on_done) batch->on_done();
}

}  // namespace veltrane::dial
