// The answers of the loopback name server that the tests and the lookup benchmark put on
// 127.0.0.1:53, where a test namespace's resolver looks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

namespace veltrane::testing {

// The reply to one query: every name's A record is 127.0.0.1, other types have no record. A name
// that begins with "slow" is never answered (nullopt), so the resolver waits out its time-out; so
// is anything that is not a whole question.
inline std::optional<std::string> StubAnswer(const unsigned char* q, size_t n) {
  if (n < 12) return std::nullopt;
  size_t at = 12;  // the question: labels, then type and class
  std::string name;
  while (at < n && q[at] != 0) {
    const size_t len = q[at];
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q) + at + 1, std::min(len, n - at - 1));
    at += len + 1;
  }
  if (at + 5 > n || name.rfind("slow", 0) == 0) return std::nullopt;
  const int type = q[at + 1] << 8 | q[at + 2];
  std::string reply(reinterpret_cast<const char*>(q), at + 5);
  reply[2] = static_cast<char>(0x84 | (q[2] & 0x01));  // answer, authoritative, RD copied
  reply[3] = static_cast<char>(0x80);                  // recursion available, no error
  std::fill(reply.begin() + 6, reply.begin() + 12, 0);
  if (type == 1) {
    reply[7] = 1;
    const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
    reply.append(reinterpret_cast<const char*>(answer), sizeof answer);
  }
  return reply;
}

}  // namespace veltrane::testing
