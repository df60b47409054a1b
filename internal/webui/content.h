// What the dashboard server knows about the content it serves: the type of a file (from its name,
// else from its first bytes), the byte ranges a request asks for, and the validators a request
// may make its answer depend on. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::webui {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// The type of a file from its name's extension (any case); empty when the extension is unknown.
std::string_view TypeByExtension(std::string_view name);

// The type of content whose name says nothing, from its first bytes.
std::string_view SniffType(std::string_view data);

// A byte range of a file.
struct Range {
  uint64_t start;
  uint64_t length;
  std::string ContentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

enum class RangeResult { kOk, kInvalid, kNoOverlap };

// Parses a Range header against a file of `size` bytes. Ranges that begin past the end (and
// suffix ranges of length zero) are dropped; when that leaves none, kNoOverlap.
RangeResult ParseRanges(std::string_view s, uint64_t size, std::vector<Range>& out);

// Whether any two of `ranges` share a byte.
bool Overlapping(std::vector<Range> ranges);

// Whether an If-Match or If-None-Match list holds "*". Built-in files have no entity tag, so
// no listed tag can match them.
bool ListHasStar(std::string_view list);

}  // namespace veltrane::webui
