/*
 * Makes this run's sign-in credentials from the kernel's random source and checks attempts against
 * them. FillRandom feeds RandomHex and NewCredentials. ConstantTimeEqual compares both fields of
 * each attempt. Only a wrong pair reaches the failure record kept under mu_, which holds recent
 * failure times and whether a lock was already reported.
 */
#include "internal/webui/signin.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace veltrane::webui {

void FillRandom(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop resumes at `done`. An interrupted
  // call is retried, not treated as failure.
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("[FATAL] no random source (getrandom)\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::string RandomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<uint8_t> bytes(n);
  FillRandom(bytes);
  std::string out;
  out.reserve(2 * n);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is visited once whatever `given` holds; a length difference is
  // folded into the same accumulator instead of ending the loop early.
  volatile uint8_t diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint8_t g = i < given.size() ? static_cast<uint8_t>(given[i]) : 0;
    diff = diff | (g ^ static_cast<uint8_t>(expected[i]));
  }
  return diff == 0;
}

Credentials NewCredentials() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  Credentials c;
  c.username = "local-" + RandomHex(3);
  // Rejection sampling keeps every character equally likely: bytes from 248 up are drawn again.
  constexpr uint8_t kLimit = 256 - 256 % kAlphabet.size();
  while (c.password.size() < 24) {
    uint8_t b[32];
    FillRandom(b);
    for (uint8_t x : b) {
      if (x < kLimit && c.password.size() < 24) c.password += kAlphabet[x % kAlphabet.size()];
    }
  }
  return c;
}

SignIn::Result SignIn::Attempt(std::string_view username, std::string_view password,
                               Clock::time_point now) {
  const bool user_ok = ConstantTimeEqual(username, credentials_.username);
  const bool pass_ok = ConstantTimeEqual(password, credentials_.password);
  if (user_ok && pass_ok) return {Outcome::kAccepted, 0};
  MutexLock lock(mu_);
  while (!failures_.empty() && now - failures_.front() >= kWindow) failures_.pop_front();
  if (failures_.size() >= kMaxFailures) {
    // Example: ten failures with the oldest at t = 0 s and an attempt at t = 45.3 s leave 14.7 s,
    // which rounds up to 15.
    const auto left = failures_.front() + kWindow - now;
    const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
    const bool began = !locked_;
    locked_ = true;
    // A locked answer records no failure, so the deque never grows past kMaxFailures.
    return {Outcome::kLocked, secs < 1 ? 1 : secs, began};
  }
  // A recorded failure means the count is below the limit again, so the next lock reports
  // lock_began once more.
  locked_ = false;
  failures_.push_back(now);
  return {Outcome::kRefused, 0};
}

}  // namespace veltrane::webui
