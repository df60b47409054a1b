// Loggers shared by every component.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/common/mutex.h"

namespace veltrane {

// Receives one line without its line feed. An empty Logger means "log nothing": components check
// for it before each message. May be called from any thread.
using Logger = std::function<void(std::string_view)>;

// Gathers lines from every thread and writes them to one descriptor in batches, so a busy engine
// pays one write(2) per batch instead of one per line. Each line is written whole, lines appear in
// the order in which the Write calls took them, and none waits longer than about `delay` once
// written: a helper thread wakes at the first line of a batch, waits `delay` for more and writes
// them all, and goes on writing a batch every `delay` for as long as lines keep coming.
// Thread-safe.
class LineWriter {
 public:
  explicit LineWriter(int fd, std::chrono::microseconds delay = std::chrono::milliseconds(1));
  // Writes what is gathered, then ends the helper thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `prefix`, `line` and a line feed. Never blocks on the descriptor.
  void Write(std::string_view prefix, std::string_view line);
  // Writes every line queued before the call; returns once they are written.
  void Flush();

 private:
  void Run();
  // Takes the queued lines and writes them.
  void WriteQueued() REQUIRES(write_mu_);

  const int fd_;
  const std::chrono::microseconds delay_;
  Mutex write_mu_;  // Held while a batch is taken and written, so batches keep their order.
  Mutex mu_;
  std::condition_variable wake_;  // a line arrived while the thread slept, or it is closing
  std::string queued_ GUARDED_BY(mu_);
  bool sleeping_ GUARDED_BY(mu_) = false;  // The thread waits for a line to wake it.
  bool closing_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Writes `line` and a line feed to standard output, through one LineWriter shared by the process:
// lines from many threads never interleave within a line and reach the descriptor within about a
// millisecond. Thread-safe.
void consoleLog(std::string_view line);

// Writes every console line logged so far. The engine calls it before it exits; lines still
// queued at a normal exit (return from main) are written too.
void FlushLogs();

// Writes "YYYY/MM/DD HH:MM:SS " (local time), `line` and a line feed to standard error in a single
// write(2), after the console lines logged before it. Used for the start-up outcomes that go to
// the error log. Thread-safe.
void errorLog(std::string_view line);

// The prefix errorLog puts before each line, for the given time.
std::string ErrorLogPrefix(std::time_t t);

}  // namespace veltrane
