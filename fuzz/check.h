// What the fuzz targets share beyond libFuzzer: the entry point each target fills in, a
// failed-property abort that names the property, and a reference for the engine's UTF-8 repair,
// written from the Unicode well-formedness table rather than from the engine's code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::fuzz {

// Defined by each target: runs its checks on one input, which libFuzzer hands over through
// fuzz/entry.cpp. Returns 0, or kReject for an input that libFuzzer must not add to its corpus.
int TestOneInput(std::span<const uint8_t> data);
inline constexpr int kReject = -1;

// Aborts with `what` (and the offending text, when given) unless `ok`: libFuzzer saves the input.
inline void Require(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

// Whether `line` is a handler's report of a fault that escaped it: "<tag> Recovered panic: ...".
// Only the tag counts; the rest of a line may carry client bytes.
inline bool IsPanicLine(std::string_view line) {
  const size_t tag_end = line.find("] ");
  return line.starts_with('[') && tag_end != std::string_view::npos &&
         line.substr(tag_end + 2).starts_with("Recovered panic: ");
}

// `s` with every byte that does not belong to a well-formed UTF-8 sequence replaced by U+FFFD,
// one replacement per byte (Unicode 15, table 3-7).
inline std::string RepairUTF8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xe0) == 0xc0) {
      len = 2;
      cp = b0 & 0x1f;
    } else if ((b0 & 0xf0) == 0xe0) {
      len = 3;
      cp = b0 & 0x0f;
    } else if ((b0 & 0xf8) == 0xf0) {
      len = 4;
      cp = b0 & 0x07;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      ok = (b & 0xc0) == 0x80;
      cp = cp << 6 | (b & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

}  // namespace veltrane::fuzz
