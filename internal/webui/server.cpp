#include "internal/webui/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/listen.h"
#include "internal/common/request_parser.h"

namespace veltrane::webui {
namespace {

using namespace std::literals;

// Request heads larger than this get 431 and the connection closes. It is also the most a
// connection's read buffer holds, so a chunk header or trailer that never ends (a flood of chunk
// extensions, say) closes the connection there instead of growing the buffer without bound.
constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// Multipart range answers are built in memory: more parts than this, or parts that overlap, get
// the whole file instead (200), so an answer never holds more than the file and its part heads.
constexpr size_t kMaxRanges = 32;
// A request body left unread after the answer is read and dropped up to this size; a larger one
// closes the connection instead.
constexpr size_t kMaxDropBytes = 256 * 1024;
// How long a closing connection keeps reading (and dropping) what the client still sends, so
// that the kernel does not reset the connection under the last answer.
constexpr auto kLinger = std::chrono::milliseconds(500);

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// The date in the form HTTP uses: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// --- Paths --------------------------------------------------------------------------------------

// The shortest equivalent of a rooted slash-separated path: repeated slashes become one, "."
// elements go, ".." removes the element before it (never climbing above the root), and no
// slash ends it except the root's.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> elems;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view e = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty()) elems.pop_back();
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  for (auto e : elems) {
    out += '/';
    out += e;
  }
  return out.empty() ? "/" : out;
}

// CleanPath for a request path, keeping a trailing slash.
std::string CleanRequestPath(std::string_view p) {
  std::string np = CleanPath(p);
  if (!p.empty() && p.back() == '/' && np != "/") np += '/';
  return np;
}

// The last element of a slash-separated path, trailing slashes ignored.
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false when a '%' is not followed by two hexadecimal digits.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Escapes bytes outside ASCII as %XX, for a Location header.
std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// --- Content types ------------------------------------------------------------------------------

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
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

// The type of content whose name says nothing, from its first bytes.
std::string_view SniffType(std::string_view data) {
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
    if (text.size() > tag.size() &&
        beast::iequals(beast::string_view(text.data(), tag.size()),
                       beast::string_view(tag.data(), tag.size())) &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return kTextPlain;
}

// --- Answers ------------------------------------------------------------------------------------

// Builds answers in `out`: headers are collected, then written in name order with Date.
class Builder {
 public:
  Builder(Answer& out, const http::request_header<>& req) : out_(out) {
    out_.res = {};
    out_.storage.clear();
    out_.res.version(req.version());  // the parser takes HTTP/1.0 and HTTP/1.1 only
    head_ = req.method_string() == "HEAD";
  }

  void Set(std::string_view name, std::string_view value) {
    for (auto& h : headers_) {
      if (beast::iequals(h.first, name)) {
        h.second = value;
        return;
      }
    }
    headers_.emplace_back(name, value);
  }
  void Del(std::string_view name) {
    std::erase_if(headers_, [&](const auto& h) { return beast::iequals(h.first, name); });
  }

  // Finishes with `status` and `body` (which must outlive the answer); HEAD leaves the body out
  // and keeps its Content-Length.
  void Finish(http::status status, std::string_view body, bool with_length = true) {
    if (with_length) Set("Content-Length", std::to_string(body.size()));
    Set("Date", HttpDate());
    std::sort(headers_.begin(), headers_.end());
    out_.res.result(status);
    for (const auto& [name, value] : headers_) out_.res.insert(name, value);
    if (!head_) out_.res.body() = http::span_body<const char>::value_type(body.data(), body.size());
  }
  void FinishOwned(http::status status, std::string body) {
    out_.storage = std::move(body);
    Finish(status, out_.storage);
  }

  // A plain-text error answer: the message and a line feed.
  void Error(http::status status, std::string_view message) {
    Del("Content-Length");
    Set("Content-Type", kTextPlain);
    Set("X-Content-Type-Options", "nosniff");
    FinishOwned(status, std::string(message) + "\n");
  }

  // A redirect to a path relative to the request's own, with the query string kept.
  void LocalRedirect(std::string location, std::string_view raw_query) {
    if (!raw_query.empty()) {
      location += '?';
      location += raw_query;
    }
    Set("Location", location);
    Finish(http::status::moved_permanently, {});
  }

  bool head() const { return head_; }
  Answer& out() { return out_; }

 private:
  Answer& out_;
  bool head_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// A byte range of a file.
struct Range {
  uint64_t start;
  uint64_t length;
  std::string ContentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ParseUint(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 19) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

enum class RangeResult { kOk, kInvalid, kNoOverlap };

bool Overlapping(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return false;
}

// Parses a Range header against a file of `size` bytes. Ranges that begin past the end (and
// suffix ranges of length zero) are dropped; when that leaves none, kNoOverlap.
RangeResult ParseRanges(std::string_view s, uint64_t size, std::vector<Range>& out) {
  out.clear();
  if (s.empty()) return RangeResult::kOk;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimSpace(s.substr(0, comma));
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
          b = std::min(b, size);
          out.push_back({size - b, b});
        }
      } else {
        if (!ParseUint(first, a)) return RangeResult::kInvalid;
        if (a >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          out.push_back({a, size - a});
        } else {
          if (!ParseUint(last, b) || a > b) return RangeResult::kInvalid;
          b = std::min(b, size - 1);
          out.push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

// One entity tag at the front of `s` ("..." or W/"..."), with the rest after it; an empty tag
// when `s` does not begin with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimSpace(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// Whether an If-Match or If-None-Match list holds "*". Built-in files have no entity tag, so
// no listed tag can match them.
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

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string b(60, '0');
  for (char& c : b) c = kHex[rng() & 15];
  return b;
}

// Answers with the file `name` holding `data`, honouring byte ranges and preconditions.
void ServeContent(Builder& b, const http::request_header<>& req, std::string_view name,
                  std::string_view data) {
  const std::string_view method = SV(req.method_string());
  const bool get_or_head = method == "GET" || method == "HEAD";
  if (req.count(http::field::if_match) && !ListHasStar(SV(req[http::field::if_match]))) {
    b.Finish(http::status::precondition_failed, {});
    return;
  }
  if (req.count(http::field::if_none_match) && ListHasStar(SV(req[http::field::if_none_match]))) {
    if (get_or_head) {
      b.Finish(http::status::not_modified, {}, false);
    } else {
      b.Finish(http::status::precondition_failed, {});
    }
    return;
  }
  std::string_view range_header = SV(req[http::field::range]);
  // If-Range names a version by tag or date; files without either are never that version.
  if (get_or_head && req.count(http::field::if_range)) range_header = {};

  std::string_view ctype = TypeByExtension(name);
  if (ctype.empty()) ctype = SniffType(data);
  b.Set("Content-Type", ctype);

  const uint64_t size = data.size();
  std::vector<Range> ranges;
  switch (ParseRanges(range_header, size, ranges)) {
    case RangeResult::kOk:
      break;
    case RangeResult::kNoOverlap:
      if (size == 0) break;  // an empty file: the whole of it, with 200
      b.Set("Content-Range", "bytes */" + std::to_string(size));
      b.Error(http::status::range_not_satisfiable, "invalid range: failed to overlap");
      return;
    case RangeResult::kInvalid:
      b.Error(http::status::range_not_satisfiable, "invalid range");
      return;
  }
  // Too many parts, or parts that overlap (which is also the only way to ask for more bytes than
  // the file holds): the whole file.
  if (ranges.size() > kMaxRanges || Overlapping(ranges)) ranges.clear();

  b.Set("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const Range& r = ranges[0];
    b.Set("Content-Range", r.ContentRange(size));
    b.Finish(http::status::partial_content, data.substr(r.start, r.length));
  } else if (ranges.size() > 1) {
    const std::string boundary = RandomBoundary();
    b.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    std::string body;
    for (size_t i = 0; i < ranges.size(); ++i) {
      body += i ? "\r\n--" : "--";
      body += boundary;
      body += "\r\nContent-Range: " + ranges[i].ContentRange(size);
      body += "\r\nContent-Type: ";
      body += ctype;
      body += "\r\n\r\n";
      body += data.substr(ranges[i].start, ranges[i].length);
    }
    body += "\r\n--" + boundary + "--\r\n";
    b.FinishOwned(http::status::partial_content, std::move(body));
  } else {
    b.Finish(http::status::ok, data);
  }
}

// A malformed request: 400 with the reason, and the connection closes after it.
void BadRequest(Builder& b, std::string_view detail) {
  std::string text = "400 Bad Request";
  if (!detail.empty()) text += ": " + std::string(detail);
  b.out().close = true;
  b.Set("Content-Type", kTextPlain);
  b.FinishOwned(http::status::bad_request, std::move(text));
}

}  // namespace

void ServeHTTP(const FileTree& root, const http::request_header<>& req, Answer& out) {
  Builder b(out, req);
  out.close = false;
  const size_t hosts = req.count(http::field::host);
  if (req.version() == 11 && hosts == 0) return BadRequest(b, "missing required Host header");
  if (hosts > 1) return BadRequest(b, "too many Host headers");

  const std::string_view method = SV(req.method_string());
  const std::string_view target = SV(req.target());
  std::string_view raw_path, raw_query;
  if (target == "*") {
    if (method == "OPTIONS") {
      b.Finish(http::status::ok, {});
      return;
    }
    raw_path = target;
  } else if (!target.empty() && target[0] == '/') {
    size_t q = target.find('?');
    raw_path = target.substr(0, q);
    if (q != std::string_view::npos) raw_query = target.substr(q + 1);
  } else if (auto uri = boost::urls::parse_absolute_uri(target)) {
    auto p = uri->encoded_path();
    raw_path = std::string_view(p.data(), p.size());
    if (uri->has_query()) {
      auto q = uri->encoded_query();
      raw_query = std::string_view(q.data(), q.size());
    }
  } else if (method == "CONNECT") {
    b.Error(http::status::not_found, "404 page not found");
    return;
  } else {
    return BadRequest(b, {});
  }
  std::string path;
  if (!PercentDecode(raw_path, path)) return BadRequest(b, {});

  // Paths that are not clean are sent to their clean form first.
  if (method != "CONNECT") {
    std::string clean = CleanRequestPath(raw_path);
    if (clean != raw_path) {
      if (!raw_query.empty()) {
        clean += '?';
        clean += raw_query;
      }
      std::string location = HexEscapeNonASCII(clean);
      b.Set("Location", location);
      if (method == "GET" || method == "HEAD") {
        b.Set("Content-Type", "text/html; charset=utf-8");
        b.FinishOwned(http::status::moved_permanently,
                      "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
      } else {
        b.Finish(http::status::moved_permanently, {});
      }
      return;
    }
  }

  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  constexpr std::string_view kIndex = "/index.html";
  if (path.size() >= kIndex.size() &&
      path.compare(path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    b.LocalRedirect("./", raw_query);
    return;
  }

  const std::string name = CleanPath(path);
  bool is_dir = false;
  std::optional<std::string_view> data = root.Open(name == "/" ? "." : name.substr(1), &is_dir);
  if (!data && !is_dir) {
    b.Error(http::status::not_found, "404 page not found");
    return;
  }
  if (data && path.back() == '/') {
    b.LocalRedirect("../" + std::string(BaseName(path)), raw_query);
    return;
  }
  std::string file_name = name;
  if (is_dir) {
    if (path.back() != '/') {
      b.LocalRedirect(std::string(BaseName(path)) + "/", raw_query);
      return;
    }
    // A folder answers with its index.html; there are no listings.
    std::string index = (name == "/" ? std::string() : name) + std::string(kIndex);
    bool index_is_dir = false;
    data = root.Open(index.substr(1), &index_is_dir);
    if (!data) {
      b.Error(http::status::not_found, "404 page not found");
      return;
    }
    file_name = index;
  }
  ServeContent(b, req, BaseName(file_name), *data);
}

namespace {

using namespace net::experimental::awaitable_operators;

// The answers sent when a request head cannot be read; the connection closes after them.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kMalformed =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";

net::awaitable<void> Drain(tcp::socket& socket) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), use_nothrow);
    if (ec) co_return;
  }
}

// Ends a connection: no more sending, then a short wait for the client's end while dropping
// what it still sends, then close.
net::awaitable<void> Linger(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  net::steady_timer timer(socket.get_executor(), kLinger);
  co_await (Drain(socket) || timer.async_wait(use_nothrow));
  socket.close(ignored);
}

bool ExpectsContinue(const http::request_header<>& req) {
  return beast::iequals(req[http::field::expect], "100-continue");
}

}  // namespace

net::awaitable<void> ServeConn(tcp::socket socket, std::shared_ptr<const FileTree> root) {
  beast::flat_buffer buffer(kMaxHeaderBytes);
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    RequestParser<http::buffer_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_nothrow);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await net::async_write(socket, net::buffer(kHeadTooLarge), use_nothrow);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await net::async_write(socket, net::buffer(kMalformed), use_nothrow);
      }
      break;
    }
    const auto& req = parser.get();
    auto answer = std::make_unique<Answer>();
    ServeHTTP(*root, req, *answer);
    bool close = answer->close || !req.keep_alive();
    if (!close && !parser.is_done()) {
      // The body was not asked for: drop it, unless it is large or the client is still waiting
      // for leave to send it.
      if (ExpectsContinue(req)) {
        close = true;
      } else {
        size_t dropped = 0;
        while (!parser.is_done()) {
          parser.get().body().data = scratch.data();
          parser.get().body().size = scratch.size();
          auto [rec, rn] = co_await http::async_read_some(socket, buffer, parser, use_nothrow);
          if (rec == http::error::need_buffer) rec = {};
          dropped += scratch.size() - parser.get().body().size;
          if (rec || dropped > kMaxDropBytes) {
            close = true;
            break;
          }
        }
      }
    }
    answer->res.keep_alive(!close);
    auto [wec, wn] = co_await http::async_write(socket, answer->res, use_nothrow);
    if (wec || close) break;
  }
  co_await Linger(socket);
}

net::awaitable<std::string> ServeListener(tcp::acceptor& acceptor, FileTree root) {
  auto ex = co_await net::this_coro::executor;
  auto tree = std::make_shared<const FileTree>(std::move(root));
  // Accept failures (out of descriptors, say) are retried after a pause: 5 ms, doubling up to
  // 1 s while they last. A closed acceptor ends the server.
  net::steady_timer backoff(ex);
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    net::any_io_executor strand = net::make_strand(ex);
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_nothrow);
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
          !acceptor.is_open()) {
        co_return "accept: " + ErrnoText(ec);
      }
      pause = std::clamp(pause * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      backoff.expires_after(pause);
      co_await backoff.async_wait(use_nothrow);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    net::co_spawn(strand, ServeConn(std::move(socket), tree), net::detached);
  }
}

net::awaitable<std::string> Serve(int port, Logger logger) {
  std::string error;
  std::optional<FileTree> root = files_static().Sub("static", &error);
  if (!root) co_return "embedded fs: " + error;

  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (logger) logger("[WEBUI] Dashboard live at http://" + address);
  if (port < 0 || port > 65535) {
    co_return "listen tcp: address " + std::to_string(port) + ": invalid port";
  }

  const std::string prefix = "listen tcp " + address + ": ";
  auto ex = co_await net::this_coro::executor;
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port));
  tcp::acceptor acceptor(ex);
  if (std::string failed = OpenListener(acceptor, endpoint, prefix); !failed.empty()) {
    co_return failed;
  }
  co_return co_await ServeListener(acceptor, std::move(*root));
}

}  // namespace veltrane::webui
