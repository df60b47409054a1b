// Loggers shared by every component.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace veltrane {

// Receives one line without its line feed. An empty Logger means "log nothing": components check
// for it before each message. May be called from any thread.
using Logger = std::function<void(std::string_view)>;

// Writes `line` and a line feed to standard output in a single write(2), so lines written from
// many threads never interleave within a line. Thread-safe.
void consoleLog(std::string_view line);

// Writes "YYYY/MM/DD HH:MM:SS " (local time), `line` and a line feed to standard error in a single
// write(2). Used for the start-up outcomes that go to the error log. Thread-safe.
void errorLog(std::string_view line);

// The prefix errorLog puts before each line, for the given time.
std::string ErrorLogPrefix(std::time_t t);

}  // namespace veltrane
