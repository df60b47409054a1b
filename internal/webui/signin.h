// The dashboard's sign-in: one user name and password made for this run, a constant-time check
// of what the sign-in page sends, a limit on failed attempts, and the random tokens and texts
// they need. The credentials live in memory only: nothing here writes or logs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/mutex.h"

namespace veltrane::webui {

// Fills `out` from the system's CSPRNG (getrandom(2)). Ends the process when the kernel has none:
// there is no safe way to go on without one.
void FillRandom(std::span<uint8_t> out);

// `n` random bytes from FillRandom, written as 2n lower-case hexadecimal digits.
std::string RandomHex(size_t n);

// Whether `given` equals `expected`. The time taken depends only on the length of `expected`,
// never on where the two first differ or on how long `given` is.
bool ConstantTimeEqual(std::string_view given, std::string_view expected);

struct Credentials {
  std::string username;
  std::string password;
};

// A user name ("local-" and 6 hexadecimal digits) and a password of 24 letters and digits (about
// 142 bits), both from FillRandom.
Credentials NewCredentials();

// Checks sign-in attempts against one set of credentials. The right credentials are always
// accepted, so nobody can lock the owner out by failing on purpose. After kMaxFailures failed
// attempts within kWindow, a wrong attempt is answered "locked" until the oldest of them is
// kWindow old, and does not count. Thread-safe.
class SignIn {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxFailures = 10;
  static constexpr auto kWindow = std::chrono::minutes(1);

  explicit SignIn(Credentials credentials) : credentials_(std::move(credentials)) {}

  // Constant after construction.
  const Credentials& credentials() const { return credentials_; }

  enum class Outcome { kAccepted, kRefused, kLocked };
  struct Result {
    Outcome outcome = Outcome::kRefused;
    int64_t retry_after_s = 0;  // kLocked: whole seconds until wrong attempts count again (>= 1)
    bool lock_began = false;    // kLocked: the first locked answer since the lock began
  };
  // Checks one attempt made at `now` (a clock that never goes back). Both fields are compared in
  // constant time, and both always, so the time taken does not tell which one was wrong.
  Result Attempt(std::string_view username, std::string_view password, Clock::time_point now);

 private:
  const Credentials credentials_;
  Mutex mu_;
  // The last kMaxFailures at most.
  std::deque<Clock::time_point> failures_ GUARDED_BY(mu_);
  bool locked_ GUARDED_BY(mu_) = false;  // a locked answer was given for the failures in view
};

}  // namespace veltrane::webui
