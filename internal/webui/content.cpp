/*
 * Works out what the dashboard server sends. It finds a content type from a file's extension or,
 * failing that, from the file's first bytes. It parses the byte ranges a Range header asks for,
 * checked against the file's size, and tells whether a conditional header's list holds a star.
 * Every function is pure over string views, and the local helpers TrimSpace, ParseUint and
 * ScanETag are shared by the parsers.
 */
#include "internal/webui/content.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/common/net.h"

namespace veltrane::webui {
namespace {

using namespace std::literals;

// Strips only space, tab, CR and LF from both ends; other whitespace, such as a form feed, stays.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ParseUint(std::string_view s, uint64_t& v) {
  // At most 19 digits, so v stays below 10^19 and fits in 64 bits with no overflow check; signs,
  // spaces and empty input fail, and "0042" gives 42.
  if (s.empty() || s.size() > 19) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// One entity tag at the front of `s` ("..." or W/"..."), with the rest after it; an empty tag
// when `s` does not begin with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimSpace(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // Needs room for an opening and a closing quote; "W/" alone leaves nothing after the prefix and
  // gives an empty tag.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Inside the quotes only 0x21, 0x23 to 0x7e and bytes from 0x80 up are allowed, so a space or
    // a control byte empties the tag, as does a missing closing quote.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Takes the text from the last dot and lowercases a copy of it, so "LOGO.PNG" gives image/png,
  // "a.tar.gz" is looked up as ".gz", and a name with no dot gives empty.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

std::string_view SniffType(std::string_view data) {
  // Only the first 512 bytes are looked at, by the signature, HTML and binary-byte checks alike.
  data = data.substr(0, 512);
  static constexpr std::pair<std::string_view, std::string_view> kMagic[] = {
      {"\x89PNG\r\n\x1a\n"sv, "image/png"},
      {"\xff\xd8\xff"sv, "image/jpeg"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"%PDF-"sv, "application/pdf"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {std::string_view("\0asm", 4), "application/wasm"},
      {"\x1f\x8b\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\xef\xbb\xbf"sv, "text/plain; charset=utf-8"},
  };
  for (const auto& [magic, type] : kMagic) {
    // Signatures are tried in table order and the first prefix match wins; data shorter than a
    // signature never matches it.
    if (data.substr(0, magic.size()) == magic) return type;
  }
  std::string_view text = data;
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' ||
                           text[0] == '\n' || text[0] == '\f')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view kHtml[] = {"<!doctype html", "<html",   "<head",
                                               "<body",          "<script", "<!--"};
  for (std::string_view tag : kHtml) {
    // A tag counts only when it is followed by a space or '>' and compared without case, so "
    // <HTML>" gives HTML, while "<html" at the very end of the data does not.
    if (text.size() > tag.size() &&
        beast::iequals(beast::string_view(text.data(), tag.size()),
                       beast::string_view(tag.data(), tag.size())) &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  for (unsigned char c : data) {
    // Any control byte other than tab, LF, form feed, CR and escape (0x1b) marks the data as
    // binary; empty data falls through to plain text.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return kTextPlain;
}

// Sorting a copy by start is enough, because any overlapping pair implies an overlapping neighbour
// pair: {0,10} and {5,3} overlap since 5 < 10, while touching ranges {0,5} and {5,5} do not.
bool Overlapping(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return false;
}

RangeResult ParseRanges(std::string_view s, uint64_t size, std::vector<Range>& out) {
  out.clear();
  // No header means no ranges and kOk, with `out` left empty.
  if (s.empty()) return RangeResult::kOk;
  constexpr std::string_view kPrefix = "bytes=";
  // The unit must be exactly "bytes=", in lower case.
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimSpace(s.substr(0, comma));
    // Empty elements, as in "bytes=0-1,,5-6", are skipped.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = TrimSpace(ra.substr(0, dash));
      std::string_view last = TrimSpace(ra.substr(dash + 1));
      uint64_t a = 0, b = 0;
      if (first.empty()) {
        // The last `last` bytes.
        if (!ParseUint(last, b)) return RangeResult::kInvalid;
        if (b == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the file takes the whole file, so "-500" on 100 bytes gives
          // {0,100}.
          b = std::min(b, size);
          out.push_back({size - b, b});
        }
      } else {
        if (!ParseUint(first, a)) return RangeResult::kInvalid;
        // A start at or past the end is dropped rather than rejected, so "bytes=200-" on 100 bytes
        // ends in kNoOverlap.
        if (a >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          out.push_back({a, size - a});
        } else {
          if (!ParseUint(last, b) || a > b) return RangeResult::kInvalid;
          // The end is clamped to the last byte, so "bytes=90-200" on 100 bytes gives {90,10}.
          b = std::min(b, size - 1);
          out.push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // One usable range next to dropped ones still gives kOk.
  if (no_overlap && out.empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

// Walks the comma-separated list tag by tag and stops with false at the first element that is
// neither a star nor a well-formed tag, so "\"a\", *" gives true and "junk, *" gives false.
bool ListHasStar(std::string_view list) {
  while (true) {
    list = TrimSpace(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return false;
    list = rest;
  }
}

}  // namespace veltrane::webui
