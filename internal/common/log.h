// Loggers shared by every component.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// written while the descriptor takes them: a helper thread wakes at the first line of a batch,
// waits `delay` for more and writes them all, and goes on writing a batch every `delay` for as
// long as lines keep coming. Only the helper thread writes, so a descriptor that stops taking
// lines (a pipe nobody reads, a paused terminal) stalls nobody else: at most `max_queued` bytes
// wait; whole lines beyond that are dropped and counted, and once the descriptor takes lines
// again one line says how many were dropped. Thread-safe.
class LineWriter {
 public:
  static constexpr size_t kDefaultMaxQueued = 4 << 20;

  explicit LineWriter(int fd, std::chrono::microseconds delay = std::chrono::milliseconds(1),
                      size_t max_queued = kDefaultMaxQueued);
  // Writes what is gathered, then ends the helper thread; waits as long as the descriptor does.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `prefix`, `line` and a line feed, or drops them when the queue would outgrow its
  // bound. Never blocks on the descriptor.
  void Write(std::string_view prefix, std::string_view line);
  // Has every line queued before the call written at once; waits until they are, or at most
  // `limit`. True when they were written.
  bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(2));
  // Bytes queued and not yet handed to the descriptor.
  size_t Queued();

 private:
  void Run();

  const int fd_;
  const std::chrono::microseconds delay_;
  const size_t max_queued_;
  Mutex mu_;
  std::condition_variable wake_;     // for the helper: a line arrived, a flush, or closing
  std::condition_variable written_;  // for flushers: a batch was written
  std::string queued_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;   // Lines dropped and not yet reported.
  size_t gap_at_ GUARDED_BY(mu_) = 0;      // Where in queued_ the first of them was.
  uint64_t taken_ GUARDED_BY(mu_) = 0;     // Bytes ever queued.
  uint64_t done_ GUARDED_BY(mu_) = 0;      // Of those, bytes written (or failed).
  bool sleeping_ GUARDED_BY(mu_) = false;  // The thread waits for a line to wake it.
  bool flush_ GUARDED_BY(mu_) = false;     // A flusher waits: write without delay.
  bool closing_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The line a LineWriter writes after dropping `count` lines.
std::string DroppedLinesLine(uint64_t count);

// Writes `line` and a line feed to standard output, through one LineWriter shared by the process:
// lines from many threads never interleave within a line and reach the descriptor within about a
// millisecond. Thread-safe.
void consoleLog(std::string_view line);

// Writes every console line logged so far, waiting at most 2 s for a console that does not take
// them. The engine calls it before it exits; lines still queued at a normal exit (return from
// main) are written too, within the same bound.
void FlushLogs();

// Writes "YYYY/MM/DD HH:MM:SS " (local time), `line` and a line feed to standard error in a single
// write(2), after the console lines logged before it; a console that does not take them holds the
// line back 100 ms at most. Used for the start-up outcomes that go to the error log. Thread-safe.
void errorLog(std::string_view line);

// The prefix errorLog puts before each line, for the given time.
std::string ErrorLogPrefix(std::time_t t);

}  // namespace veltrane
