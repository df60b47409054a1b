#include "internal/webui/handler.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/request_parser.h"
#include "internal/webui/content.h"

namespace veltrane::webui {
namespace {

// Multipart range answers are built in memory: more parts than this, or parts that overlap, get
// the whole file instead (200), so an answer never holds more than the file and its part heads.
constexpr size_t kMaxRanges = 32;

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

// Escapes as %XX every byte a URL's path and query may not hold as it is, for a Location header:
// bytes outside ASCII, controls, space, and `\` above all, which a browser reads as `/` (so
// "/\evil.example" would name another site). Existing %XX escapes are kept.
std::string LocationEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?%";
  std::string out;
  for (unsigned char c : s) {
    if ((c < 0x80 && std::isalnum(c)) || kAllowed.find(static_cast<char>(c)) != kAllowed.npos) {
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
    location = LocationEscape(location);
    if (LocationTooLong(location)) return;
    Set("Location", location);
    Finish(http::status::moved_permanently, {});
  }

  // A Location longer than a header field may be cannot be sent: answers 414 instead and says so.
  bool LocationTooLong(std::string_view location) {
    if (location.size() <= kMaxFieldBytes) return false;
    Error(http::status::uri_too_long, "414 URI Too Long");
    return true;
  }

  bool head() const { return head_; }
  Answer& out() { return out_; }

 private:
  Answer& out_;
  bool head_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
};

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
  // A '%' must begin an escape of two hexadecimal digits; '+' stays itself.
  auto escaped = boost::urls::make_pct_string_view(raw_path);
  if (!escaped) return BadRequest(b, {});
  std::string path = escaped->decode();

  // Paths that are not clean are sent to their clean form first.
  if (method != "CONNECT") {
    std::string clean = CleanRequestPath(raw_path);
    if (clean != raw_path) {
      if (!raw_query.empty()) {
        clean += '?';
        clean += raw_query;
      }
      std::string location = LocationEscape(clean);
      if (b.LocationTooLong(location)) return;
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

}  // namespace veltrane::webui
