/*
 * Runs the dashboard server over real loopback sockets and checks its answers byte for byte.
 * ServerTest binds an acceptor on a kernel-chosen port and spawns ServeListener over the small
 * Fixture tree, with no backend. It runs the io_context on a thread of its own and stops it in
 * TearDown. Client is a blocking POSIX socket client: each of its reads waits at most 5 s, and it
 * splits answers by Content-Length or reads to the end of the stream. Case and Check compare the
 * status line, the exact sorted header set with Date masked, and the body. The Serve tests use the
 * embedded files on probed ports, and IdleBackend turns on the backend-only paths: local assets
 * and bounded request windows.
 */
#include "internal/webui/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/webui/api.h"

namespace veltrane::webui {
namespace {

// The file tree the handler tests run against: the shape of the dashboard's set, small bytes.
const std::string kAlnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Covers type choice by extension and by content, a zero-length file, a folder with index.html and
// one without, and a file whose bytes do not match its extension.
FileTree Fixture() {
  static const std::string logo = "\xff\xd8\xff\xe0 not really a picture";
  return FileTree({
      {"index.html", "<!doctype html><title>dashboard</title>\n"},
      {"login.html", "<!doctype html><title>sign in</title>\n"},
      {"app.js", kAlnum},
      {"style.css", "body{}\n"},
      {"sw.js", "self.x=1;\n"},
      {"manifest.json", "{}\n"},
      {"logo.png", logo},
      {"wux.png", "\x89PNG\r\n\x1a\n"},
      {"world.geo.json", "{\"type\":\"FeatureCollection\",\"features\":[]}\n"},
      {"README", "plain words\n"},
      {"blob", std::string_view("\x01\x02\x03", 3)},
      {"empty.txt", ""},
      {"sub/index.html", "<p>sub</p>"},
      {"sub/page.html", "<p>page</p>"},
      {"nested/only.txt", "x"},
  });
}

// One parsed answer.
struct Response {
  std::string status_line;
  // Each pair is split at the first ": ", as written by the server.
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // Case-insensitive, first match wins; nullopt when the answer has no such header.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
  }
  // "Name: value" lines, Date's value masked, sorted: the exact header set.
  std::vector<std::string> HeaderSet() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) out.push_back(n + ": " + (n == "Date" ? "*" : v));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A blocking loopback client with a time-out on every read.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect only leaves connected() false; every later call then fails on the socket.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return
      // instead of a signal; the loop then stops quietly. Partial sends are resumed.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one answer; `head`: the answer to a HEAD request, which has no body.
  std::optional<Response> Read(bool head = false) {
    size_t end;
    // Keeps reading until a whole head is buffered; a time-out or the end of the stream gives
    // nullopt.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Response r;
    std::string_view head_text(buf_.data(), end);
    size_t eol = head_text.find("\r\n");
    r.status_line = std::string(head_text.substr(0, eol));
    while (eol != std::string_view::npos) {
      head_text.remove_prefix(eol + 2);
      eol = head_text.find("\r\n");
      std::string_view line = head_text.substr(0, eol);
      size_t colon = line.find(": ");
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(line.substr(colon + 2)));
    }
    // Drops the head and its blank line; anything past it stays buffered for the body or the next
    // pipelined answer.
    buf_.erase(0, end + 4);
    // A HEAD answer and a 304 carry no body, whatever their Content-Length says.
    const bool no_body = head || r.status_line.find(" 304 ") != std::string::npos;
    auto length = r.Header("Content-Length");
    if (no_body) {
    } else if (length) {
      // Exactly n bytes are taken, so the next answer on the connection starts cleanly.
      const size_t n = std::stoul(*length);
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      // With no length the body runs to the end of the stream, or to a 5-s silence.
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server ends the connection (after anything already received).
  bool ServerCloses() {
    // Reads and drops what is left. The result is true only when recv reported the end; a 5-s
    // silence with the connection still open gives false.
    while (Fill()) {
    }
    return closed_;
  }

  // Bytes received but not yet taken by Read.
  std::string& buffered() { return buf_; }

  // Whether the server ends the connection within `limit`, whatever it sends before.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    // Data that arrives is read and thrown away, and the wait goes on with the time that is left.
    // False when the limit passes, or poll fails, before the end is seen.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
    }
  }

 private:
  // Reads what arrives within 5 s; false on end of stream, error or time-out.
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    // A time-out returns false without setting closed_, so ServerCloses can tell silence from a
    // close.
    if (::poll(&p, 1, 5000) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

// The server on its own io_context thread, on a kernel-chosen loopback port.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick. The socket already listens before ServeListener is spawned, so
    // clients can connect at once.
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // No backend: every path is answered by ServeHTTP alone.
    net::co_spawn(ioc_, ServeListener(acceptor_, Fixture()), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // stop() makes run() return on the server thread; join waits for it.
    ioc_.stop();
    thread_.join();
  }

  // One request on a connection of its own.
  std::optional<Response> Get(const std::string& request) {
    Client c(port_);
    c.Send(request);
    // A HEAD request is spotted by its prefix, so that Read does not wait for a body.
    return c.Read(request.rfind("HEAD ", 0) == 0);
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string Req(std::string_view method, std::string_view target, std::string_view extra = {}) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra) + "\r\n";
}

// GET `target` from a server on `port` that may still be starting: connects again for up to 2 s.
std::optional<Response> GetOnceListening(int port, const std::string& target) {
  // Only a refused connect sleeps, 20 ms each time, so 100 attempts is about 2 s. An accepted
  // connection that gives no answer is also tried again, after its 5-s read wait.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Client c(static_cast<uint16_t>(port));
    if (!c.connected()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    c.Send(Req("GET", target));
    if (std::optional<Response> r = c.Read()) return r;
  }
  return std::nullopt;
}

using Headers = std::vector<std::string>;

// The sorted header set of a plain whole-file answer: no ETag and no Last-Modified.
Headers FileHeaders(size_t length, std::string_view type) {
  return {"Accept-Ranges: bytes", "Content-Length: " + std::to_string(length),
          "Content-Type: " + std::string(type), "Date: *"};
}
// 19 is the length of "404 page not found\n".
const Headers kNotFoundHeaders = {"Content-Length: 19", "Content-Type: text/plain; charset=utf-8",
                                  "Date: *", "X-Content-Type-Options: nosniff"};
// A redirect with a relative Location, an empty body and no Content-Type.
Headers LocalRedirect(std::string_view location) {
  return {"Content-Length: 0", "Date: *", "Location: " + std::string(location)};
}
// The HTML body sent with an absolute, cleaned Location; CleanRedirect takes its Content-Length
// from this body.
std::string CleanRedirectBody(std::string_view location) {
  return "<a href=\"" + std::string(location) + "\">Moved Permanently</a>.\n\n";
}
Headers CleanRedirect(std::string_view location) {
  return {"Content-Length: " + std::to_string(CleanRedirectBody(location).size()),
          "Content-Type: text/html; charset=utf-8", "Date: *",
          "Location: " + std::string(location)};
}

struct Case {
  std::string request;
  std::string status_line;
  // Checked in full: a header the server adds or drops fails the case.
  Headers headers;  // the exact set
  std::string body;
};

// An ASSERT here leaves only Check, not the test that called it. The request is printed with every
// failure, so the case can be found.
void Check(const std::optional<Response>& got, const Case& c) {
  ASSERT_TRUE(got) << c.request;
  EXPECT_EQ(got->status_line, c.status_line) << c.request;
  EXPECT_EQ(got->HeaderSet(), c.headers) << c.request;
  EXPECT_EQ(got->body, c.body) << c.request;
}

TEST_F(ServerTest, AnswersByPath) {
  const std::string index = "<!doctype html><title>dashboard</title>\n";
  const std::string nf = "404 page not found\n";
  const std::string ok = "HTTP/1.1 200 OK", moved = "HTTP/1.1 301 Moved Permanently",
                    missing = "HTTP/1.1 404 Not Found";
  // In order: index.html sends the client to its folder; a file named with a trailing slash is
  // sent to "../name"; "//", "." and ".." are cleaned into an absolute Location, and ".." stops at
  // the root; a folder named without its slash gets one. The target is percent-decoded, an
  // absolute-form target is accepted, and names are case-sensitive. A "%2e%2e" segment decodes to
  // dots but is served, not cleaned.
  const Case cases[] = {
      {Req("GET", "/"), ok, FileHeaders(index.size(), "text/html; charset=utf-8"), index},
      {Req("GET", "/?x=1"), ok, FileHeaders(index.size(), "text/html; charset=utf-8"), index},
      {Req("GET", "/index.html"), moved, LocalRedirect("./"), ""},
      {Req("GET", "/index.html?a=1&b=2"), moved, LocalRedirect("./?a=1&b=2"), ""},
      {Req("GET", "/sub/index.html"), moved, LocalRedirect("./"), ""},
      {Req("GET", "/app.js"), ok, FileHeaders(62, "text/javascript; charset=utf-8"), kAlnum},
      {Req("GET", "/%61pp.js"), ok, FileHeaders(62, "text/javascript; charset=utf-8"), kAlnum},
      {Req("GET", "http://127.0.0.1:8080/app.js"), ok,
       FileHeaders(62, "text/javascript; charset=utf-8"), kAlnum},
      {Req("GET", "/app.js/"), moved, LocalRedirect("../app.js"), ""},
      {Req("GET", "/app.js/?v=2"), moved, LocalRedirect("../app.js?v=2"), ""},
      {Req("GET", "//app.js"), moved, CleanRedirect("/app.js"), CleanRedirectBody("/app.js")},
      {Req("GET", "/./app.js"), moved, CleanRedirect("/app.js"), CleanRedirectBody("/app.js")},
      {Req("GET", "/x/../app.js?q=1"), moved, CleanRedirect("/app.js?q=1"),
       CleanRedirectBody("/app.js?q=1")},
      {Req("GET", "/../../app.js"), moved, CleanRedirect("/app.js"), CleanRedirectBody("/app.js")},
      {Req("GET", "//"), moved, CleanRedirect("/"), CleanRedirectBody("/")},
      {Req("GET", "/sub//"), moved, CleanRedirect("/sub/"), CleanRedirectBody("/sub/")},
      {Req("GET", "/sub"), moved, LocalRedirect("sub/"), ""},
      {Req("GET", "/sub/"), ok, FileHeaders(10, "text/html; charset=utf-8"), "<p>sub</p>"},
      {Req("GET", "/sub/page.html"), ok, FileHeaders(11, "text/html; charset=utf-8"),
       "<p>page</p>"},
      // A folder without index.html is not listed.
      {Req("GET", "/nested/"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/nope"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/nope/"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/api/status"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/api/"), missing, kNotFoundHeaders, nf},
      // The backend's streams and lists are not there without it.
      {Req("GET", "/api/state"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/api/nodes"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/static/app.js"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/world.svg"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/Privacy.html"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/veltrane.exe"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/APP.JS"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/app.js/x"), missing, kNotFoundHeaders, nf},
      {Req("GET", "/%2e%2e/app.js"), ok, FileHeaders(62, "text/javascript; charset=utf-8"), kAlnum},
      {Req("OPTIONS", "*"), ok, {"Content-Length: 0", "Date: *"}, ""},
      // A browser reads `\` in a Location as `/`: unescaped, "/\evil.example" names another site.
      {Req("GET", "/\\evil.example/."), moved, CleanRedirect("/%5Cevil.example"),
       CleanRedirectBody("/%5Cevil.example")},
      {Req("GET", "/sub/.?a<b"), moved, CleanRedirect("/sub?a%3Cb"),
       CleanRedirectBody("/sub?a%3Cb")},
  };
  // Each case goes over a connection of its own.
  for (const Case& c : cases) Check(Get(c.request), c);
  // A redirect whose Location would not fit in a header field is answered, not dropped.
  const std::string too_long = "414 URI Too Long\n";
  // Both targets are over 70000 bytes, and so is the Location their redirect would carry.
  for (const std::string& target :
       {"/" + std::string(70000, 'a') + "/.", "/index.html?" + std::string(70000, 'q')}) {
    Check(Get(Req("GET", target)), {"",
                                    "HTTP/1.1 414 URI Too Long",
                                    {"Content-Length: " + std::to_string(too_long.size()),
                                     "Content-Type: text/plain; charset=utf-8", "Date: *",
                                     "X-Content-Type-Options: nosniff"},
                                    too_long});
  }
}

TEST_F(ServerTest, ContentTypeFollowsTheExtension) {
  // The extension decides even when the bytes say otherwise; only a name with no extension has its
  // type read from the content.
  const std::pair<std::string, std::string> cases[] = {
      {"/login.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/sw.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/manifest.json", "application/json"},
      {"/world.geo.json", "application/json"},
      // JPEG bytes under a .png name still go out as image/png.
      {"/logo.png", "image/png"},
      {"/wux.png", "image/png"},
      // No extension: the content decides.
      {"/README", "text/plain; charset=utf-8"},
      {"/blob", "application/octet-stream"},
      {"/empty.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) {
    auto r = Get(Req("GET", path));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK") << path;
    EXPECT_EQ(r->Header("Content-Type"), type) << path;
  }
}

TEST_F(ServerTest, AnyMethodIsServedLikeGet) {
  // HEAD: the headers of GET, Content-Length included, and no body (the next answer on the same
  // connection follows straight after the head).
  Client c(port_);
  // Three requests in one write: the HEAD answers must end right after their heads, or the next
  // answer would be read as their body.
  c.Send(Req("HEAD", "/app.js") + Req("HEAD", "/nope") + Req("GET", "/style.css"));
  Check(c.Read(true),
        {"", "HTTP/1.1 200 OK", FileHeaders(62, "text/javascript; charset=utf-8"), ""});
  Check(c.Read(true), {"", "HTTP/1.1 404 Not Found", kNotFoundHeaders, ""});
  Check(c.Read(), {"", "HTTP/1.1 200 OK", FileHeaders(7, "text/css; charset=utf-8"), "body{}\n"});

  // A body of three bytes comes with each method and is dropped. The method goes in Case.request,
  // so a failure names it.
  for (std::string method : {"POST", "PUT", "DELETE", "PATCH", "PURGE"}) {
    Check(Get(Req(method, "/app.js", "Content-Length: 3\r\n") + "abc"),
          {method, "HTTP/1.1 200 OK", FileHeaders(62, "text/javascript; charset=utf-8"), kAlnum});
  }
  // A sign-in attempt: the not-found text, which is no JSON.
  const std::string login = R"({"username":"u","password":"p"})";
  // Without a backend /api/ is just a path, so a sign-in POST gets the plain 404.
  Check(Get(Req("POST", "/api/login",
                "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(login.size()) + "\r\n") +
            login),
        {"", "HTTP/1.1 404 Not Found", kNotFoundHeaders, "404 page not found\n"});
  // A redirect answer to POST has no body and no type.
  Check(Get(Req("POST", "//app.js", "Content-Length: 0\r\n")),
        {"",
         "HTTP/1.1 301 Moved Permanently",
         {"Content-Length: 0", "Date: *", "Location: /app.js"},
         ""});
  Check(Get(Req("HEAD", "//app.js")),
        {"", "HTTP/1.1 301 Moved Permanently", CleanRedirect("/app.js"), ""});
}

// "bytes=0-0,1-1,..." with `n` one-byte parts that touch but do not overlap.
std::string SingleBytes(int n) {
  std::string r = "bytes=";
  for (int i = 0; i < n; ++i) r += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  return r;
}

TEST_F(ServerTest, ByteRanges) {
  const std::string js = "text/javascript; charset=utf-8";
  // A single-range 206 over the 62-byte app.js. Example: "bytes=-5" is from 57 with n 5, giving
  // "bytes 57-61/62" and "VWXYZ".
  auto partial = [&](std::string range, size_t from, size_t n) {
    return Case{Req("GET", "/app.js", "Range: " + range + "\r\n"),
                "HTTP/1.1 206 Partial Content",
                {"Accept-Ranges: bytes", "Content-Length: " + std::to_string(n),
                 "Content-Range: bytes " + std::to_string(from) + "-" +
                     std::to_string(from + n - 1) + "/62",
                 "Content-Type: " + js, "Date: *"},
                kAlnum.substr(from, n)};
  };
  auto unsatisfiable = [&](std::string range, bool overlap_text) {
    std::string body = overlap_text ? "invalid range: failed to overlap\n" : "invalid range\n";
    Headers h = {"Content-Length: " + std::to_string(body.size()),
                 "Content-Type: text/plain; charset=utf-8", "Date: *",
                 "X-Content-Type-Options: nosniff"};
    if (overlap_text) h.insert(h.begin() + 1, "Content-Range: bytes */62");
    return Case{Req("GET", "/app.js", "Range: " + range + "\r\n"),
                "HTTP/1.1 416 Range Not Satisfiable", h, body};
  };
  // A 200 with the whole file, whatever range or condition `extra` names.
  auto whole = [&](std::string extra) {
    return Case{Req("GET", "/app.js", extra), "HTTP/1.1 200 OK", FileHeaders(62, js), kAlnum};
  };
  // An end past the file is clipped, as in "50-1000", which gives 12 bytes. A suffix longer than
  // the file gives all 62 bytes as a 206. Spaces and a trailing comma are allowed, and "-0", start
  // after end, other units and signs are refused.
  const Case cases[] = {
      partial("bytes=0-9", 0, 10),
      partial("bytes=10-10", 10, 1),
      partial("bytes=-5", 57, 5),
      partial("bytes=60-", 60, 2),
      partial("bytes=50-1000", 50, 12),
      partial("bytes=-100", 0, 62),
      partial("bytes= 3-4 ,", 3, 2),
      partial("bytes=100-,2-3", 2, 2),  // the range past the end is dropped
      unsatisfiable("bytes=62-", true),
      unsatisfiable("bytes=100-200", true),
      unsatisfiable("bytes=-0", true),
      unsatisfiable("bytes=5-1", false),
      unsatisfiable("bytes=abc", false),
      unsatisfiable("items=0-1", false),
      unsatisfiable("bytes=-", false),
      unsatisfiable("bytes=+1-2", false),
      // More bytes asked for than the file holds, parts that overlap, too many parts: the
      // whole file.
      whole("Range: bytes=0-61,0-61\r\n"),
      whole("Range: bytes=0-9,5-14\r\n"),
      whole("Range: bytes=20-29,0-20\r\n"),
      whole("Range: " + SingleBytes(33) + "\r\n"),
      // If-Range names a version the built-in files never are.
      whole("Range: bytes=0-9\r\nIf-Range: \"v1\"\r\n"),
      whole("Range: bytes=0-9\r\nIf-Range: Mon, 02 Jan 2006 15:04:05 GMT\r\n"),
      // No modification time: a date condition never holds the file back.
      whole("If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT\r\n"),
      whole("If-Unmodified-Since: Mon, 02 Jan 2006 15:04:05 GMT\r\n"),
      whole("If-None-Match: \"abc\"\r\n"),
      whole("If-Match: *\r\n"),
  };
  for (const Case& c : cases) Check(Get(c.request), c);

  // Up to 32 parts that do not overlap are served as asked.
  auto most = Get(Req("GET", "/app.js", "Range: " + SingleBytes(32) + "\r\n"));
  ASSERT_TRUE(most);
  EXPECT_EQ(most->status_line, "HTTP/1.1 206 Partial Content");

  // Several ranges: one multipart body, each part with its own range and the file's type.
  auto r = Get(Req("GET", "/app.js", "Range: bytes=0-1, 5-7,-2\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 206 Partial Content");
  const std::string ctype = r->Header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.substr(0, prefix.size()), prefix);
  const std::string boundary = ctype.substr(prefix.size());
  // The boundary is read from the answer, so only its length is checked, not its characters.
  EXPECT_EQ(boundary.size(), 60u);
  // Each part opens with "--boundary", then its Content-Range, its Content-Type and a blank line,
  // then its bytes. Every part after the first opens on a new line, and the body ends with
  // "--boundary--" and "\r\n".
  const std::string expected =
      "--" + boundary + "\r\nContent-Range: bytes 0-1/62\r\nContent-Type: " + js + "\r\n\r\n01" +
      "\r\n--" + boundary + "\r\nContent-Range: bytes 5-7/62\r\nContent-Type: " + js +
      "\r\n\r\n567" + "\r\n--" + boundary +
      "\r\nContent-Range: bytes 60-61/62\r\nContent-Type: " + js + "\r\n\r\nYZ" + "\r\n--" +
      boundary + "--\r\n";
  EXPECT_EQ(r->body, expected);
  // Content-Length must count the whole multipart body.
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(r->Header("Accept-Ranges"), "bytes");

  // A range of an empty file: the (empty) whole.
  Check(Get(Req("GET", "/empty.txt", "Range: bytes=5-\r\n")),
        {"", "HTTP/1.1 200 OK", FileHeaders(0, "text/plain; charset=utf-8"), ""});
  // HEAD with a range: the head of the 206.
  auto h = Get(Req("HEAD", "/app.js", "Range: bytes=0-9\r\n"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status_line, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(h->Header("Content-Range"), "bytes 0-9/62");
  EXPECT_EQ(h->Header("Content-Length"), "10");
}

TEST_F(ServerTest, EntityTagConditions) {
  // No file has a tag, so only "*" can match.
  Check(Get(Req("GET", "/app.js", "If-None-Match: *\r\n")),
        {"", "HTTP/1.1 304 Not Modified", {"Date: *"}, ""});
  // The same condition on a method other than GET or HEAD gives 412 instead of 304.
  Check(Get(Req("POST", "/app.js", "If-None-Match: *\r\nContent-Length: 0\r\n")),
        {"", "HTTP/1.1 412 Precondition Failed", {"Content-Length: 0", "Date: *"}, ""});
  // A list of tags, weak tags among them, matches nothing here, so If-Match fails.
  Check(Get(Req("GET", "/app.js", "If-Match: \"abc\", W/\"x\"\r\n")),
        {"", "HTTP/1.1 412 Precondition Failed", {"Content-Length: 0", "Date: *"}, ""});
}

TEST_F(ServerTest, PersistentAndPipelinedConnections) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  // Two requests one after the other on one connection.
  c.Send(Req("GET", "/style.css"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "body{}\n");
  // A kept-alive HTTP/1.1 answer carries no Connection header.
  EXPECT_FALSE(first->Header("Connection"));
  c.Send(Req("GET", "/sw.js"));
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "self.x=1;\n");

  // Pipelined, in one write, with a body in between that is dropped: answers in order.
  c.Send(Req("GET", "/app.js", "Range: bytes=0-2\r\n") +
         Req("POST", "/api/login", "Content-Length: 5\r\n") + "hello" + Req("GET", "/nope") +
         Req("POST", "/style.css", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n" +
         Req("GET", "/sw.js", "Connection: close\r\n"));
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    got.push_back(r->status_line + " " + r->body);
    if (i == 4) {
      EXPECT_EQ(r->Header("Connection"), "close");
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "HTTP/1.1 206 Partial Content 012",
                     "HTTP/1.1 404 Not Found 404 page not found\n",
                     "HTTP/1.1 404 Not Found 404 page not found\n",
                     "HTTP/1.1 200 OK body{}\n",
                     "HTTP/1.1 200 OK self.x=1;\n",
                 }));
  // After the answer to "Connection: close" the server ends the connection.
  EXPECT_TRUE(c.ServerCloses());
}

TEST_F(ServerTest, Http10Clients) {
  {
    Client c(port_);
    // HTTP/1.0 without keep-alive: the status line keeps version 1.0 and the connection ends after
    // the one answer.
    c.Send("GET /style.css HTTP/1.0\r\n\r\n");
    Check(c.Read(), {"", "HTTP/1.0 200 OK", FileHeaders(7, "text/css; charset=utf-8"), "body{}\n"});
    EXPECT_TRUE(c.ServerCloses());
  }
  {
    Client c(port_);
    c.Send("GET /style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
    // Asked for keep-alive, an HTTP/1.0 answer says so; the next request without it closes.
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    c.Send("GET /nope HTTP/1.0\r\n\r\n");
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.0 404 Not Found");
    EXPECT_TRUE(c.ServerCloses());
  }
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET /app.js HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"GET /app.js HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "400 Bad Request: too many Host headers"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "400 Bad Request"},
      {"GET /%4 HTTP/1.1\r\nHost: a\r\n\r\n", "400 Bad Request"},
      {"GET app.js HTTP/1.1\r\nHost: a\r\n\r\n", "400 Bad Request"},
      {"NOT A REQUEST\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", "400 Bad Request"},
  };
  for (const auto& [request, text] : cases) {
    Client c(port_);
    // Each bad request is followed by a good one, which must not be answered: the connection ends
    // after the 400.
    c.Send(request + Req("GET", "/app.js"));
    auto r = c.Read();
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status_line, "HTTP/1.1 400 Bad Request") << request;
    EXPECT_EQ(r->body, text) << request;
    EXPECT_EQ(r->Header("Connection"), "close") << request;
    EXPECT_TRUE(c.ServerCloses()) << request;
  }
}

TEST_F(ServerTest, OversizedInputClosesTheConnection) {
  {  // A request head over 1 MiB.
    Client c(port_);
    // About 1100 KiB of one header field, beyond the limit on a request head.
    c.Send(Req("GET", "/app.js", "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(c.ServerCloses());
  }
  {  // A body over 256 KiB is not read through: the answer, then the end.
    Client c(port_);
    const size_t n = 600 * 1024;
    c.Send(Req("POST", "/app.js", "Content-Length: " + std::to_string(n) + "\r\n"));
    // The body goes out from another thread because the server stops reading it; a blocking send
    // on this thread could otherwise stall before the answer is read.
    std::thread sender([&] { c.Send(std::string(n, 'x')); });
    auto r = c.Read();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, kAlnum);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ServerCloses());
  }
  {  // A client waiting for leave to send its body gets the answer, and the connection ends.
    Client c(port_);
    // "Expect: 100-continue" with a body that is never sent: the server answers and closes instead
    // of waiting for it.
    c.Send(Req("POST", "/api/login", "Content-Length: 10\r\nExpect: 100-continue\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ServerCloses());
  }
}

TEST(Serve, BindFailureIsReturnedAfterTheLiveLine) {
  net::io_context ioc;
  // Holding the port with another acceptor makes the bind fail.
  tcp::acceptor taken(ioc, {net::ip::address_v4::loopback(), 0});
  const int port = taken.local_endpoint().port();
  std::vector<std::string> lines;
  std::optional<std::string> result;
  auto log = [&](std::string_view line) { lines.emplace_back(line); };
  net::co_spawn(ioc, Serve(port, log), [&](std::exception_ptr, std::string e) { result = e; });
  ioc.run();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(result, "listen tcp " + address + ": bind: address already in use");
  // The live line is logged before the bind is tried, so it appears even though serving fails.
  EXPECT_EQ(lines, std::vector<std::string>{"[WEBUI] Dashboard live at http://" + address});

  // No logger: the same error, nothing logged.
  result.reset();
  ioc.restart();
  net::co_spawn(ioc, Serve(port, nullptr), [&](std::exception_ptr, std::string e) { result = e; });
  ioc.run();
  EXPECT_EQ(result, "listen tcp " + address + ": bind: address already in use");

  result.reset();
  ioc.restart();
  // 70000 is past the last TCP port; with a null logger the port check is all that shows.
  net::co_spawn(ioc, Serve(70000, nullptr), [&](std::exception_ptr, std::string e) { result = e; });
  ioc.run();
  EXPECT_EQ(result, "listen tcp: address 70000: invalid port");
}

TEST(Serve, ServesTheBuiltInFiles) {
  // A port that was free a moment ago.
  int port;
  {
    // The probe's acceptor closes at the end of the block, freeing the port for Serve. Another
    // process could take it first, and GetOnceListening keeps retrying while Serve starts.
    net::io_context probe;
    tcp::acceptor a(probe, {net::ip::address_v4::loopback(), 0});
    port = a.local_endpoint().port();
  }
  net::io_context ioc;
  std::mutex mu;
  std::vector<std::string> lines;
  // Logging runs on the runner thread while the test thread reads `lines`, so the mutex guards it.
  auto log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  net::co_spawn(ioc, Serve(port, log), net::detached);
  std::thread runner([&] { ioc.run(); });

  bool is_dir = false;
  std::string error;
  auto root = files_static().Sub("static", &error);
  ASSERT_TRUE(root);
  for (const char* name : {"logo.png", "wux.png", "world.geo.json", "manifest.json"}) {
    auto data = root->Open(name, &is_dir);
    ASSERT_TRUE(data) << name;
    std::optional<Response> r = GetOnceListening(port, std::string("/") + name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK") << name;
    // Bytes served must equal the embedded files' bytes.
    EXPECT_TRUE(r->body == *data) << name;
  }
  ioc.stop();
  runner.join();
  EXPECT_EQ(lines, std::vector<std::string>{"[WEBUI] Dashboard live at http://127.0.0.1:" +
                                            std::to_string(port)});
}

// A backend that is never asked anything: only the file serving is under test.
class IdleBackend : public Backend {
 public:
  // Every override returns an empty or default value at once, and WaitForState returns straight
  // away.
  net::awaitable<std::vector<Health>> Audit(std::vector<ServerEntry>) override {
    co_return std::vector<Health>{};
  }
  net::awaitable<Verdict> Check(ServerEntry, std::string, Login) override { co_return Verdict{}; }
  net::awaitable<Verdict> CheckNode(std::string) override { co_return Verdict{}; }
  void Connect() override {}
  void Disconnect() override {}
  void ConnectTo(const std::string&) override {}
  std::vector<NodeInfo> Nodes() override { return {}; }
  Added AddNode(NewNode) override { return {}; }
  bool HideNode(const std::string&) override { return false; }
  State GetState() override { return {}; }
  net::awaitable<void> WaitForState(uint64_t, std::chrono::steady_clock::time_point) override {
    co_return;
  }
};

// The local copies of the outside style sheets are the backend's: without it the pages are the
// built-in files, byte for byte, and /assets/ is not there.
TEST(Serve, LocalStyleSheetsOnlyWithTheBackend) {
  std::string error;
  auto pages = files_static().Sub("static", &error);
  ASSERT_TRUE(pages);
  bool is_dir = false;
  for (bool with_api : {false, true}) {
    int port;
    {
      net::io_context probe;
      tcp::acceptor a(probe, {net::ip::address_v4::loopback(), 0});
      port = a.local_endpoint().port();
    }
    std::shared_ptr<API> api;
    if (with_api) {
      // The API is built for the same probed port that Serve binds.
      api = std::make_shared<API>(port, std::make_shared<IdleBackend>(), Credentials{"u", "p"},
                                  Logger{});
    }
    net::io_context ioc;
    net::co_spawn(ioc, Serve(port, nullptr, api), net::detached);
    std::thread runner([&] { ioc.run(); });
    auto get = [&](const std::string& target) { return GetOnceListening(port, target); };
    for (auto [target, name] :
         {std::pair{"/", "index.html"}, std::pair{"/login.html", "login.html"},
          std::pair{"/sw.js", "sw.js"}}) {
      auto r = get(target);
      ASSERT_TRUE(r) << target;
      EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK") << target;
      // A page's body equals the built-in file exactly when there is no backend.
      EXPECT_EQ(r->body == *pages->Open(name, &is_dir), !with_api) << target << " " << with_api;
    }
    auto sheet = get("/assets/fonts/fonts.css");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->status_line, with_api ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found");
    if (!with_api) {
      // Without a backend /assets/ is missing like any other path.
      EXPECT_EQ(sheet->body, "404 page not found\n");
    }
    ioc.stop();
    runner.join();
  }
}

// With the backend, a request must be read within its time-out from its first byte, and only so
// many connections may be in a request at once: a new one pushes out the one that has waited
// longest. A connection that has sent nothing is in no request. Without the backend nothing of
// this applies.
TEST(Serve, WithTheBackendStalledRequestsAreBounded) {
  using namespace std::chrono_literals;
  for (bool with_api : {false, true}) {
    SCOPED_TRACE(with_api ? "backend" : "files only");
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, {net::ip::address_v4::loopback(), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    std::shared_ptr<API> api;
    if (with_api) {
      // A 600-ms time-out and room for two connections in a request at once, so both limits show
      // within a short test.
      api = std::make_shared<API>(port, std::make_shared<IdleBackend>(), Credentials{"u", "p"},
                                  Logger{}, StreamLimits{},
                                  RequestLimits{.timeout = 600ms, .max_in_request = 2});
    }
    net::co_spawn(ioc, ServeListener(acceptor, Fixture(), api), net::detached);
    std::thread runner([&] { ioc.run(); });

    // `idle` connects and sends nothing, so it is never in a request. `head` sends part of a head,
    // `body` a whole head with 1 of its 100 body bytes, and `third` part of a head, about 50 ms
    // apart.
    Client idle(port);
    Client head(port);
    head.Send("GET / HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(50ms);
    Client body(port);
    body.Send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
    std::this_thread::sleep_for(50ms);
    Client third(port);
    third.Send("GET / HTTP/1.1\r\nHo");
    // The third in a request pushes out the first at once, long before its time-out.
    EXPECT_EQ(head.ClosedWithin(300ms), with_api);
    // The others reach their time-out.
    EXPECT_EQ(body.ClosedWithin(1500ms), with_api);
    // `third` started about 100 ms in, so its 600-ms time-out falls within this wait once `body`
    // has closed.
    EXPECT_EQ(third.ClosedWithin(500ms), with_api);
    // Waiting between requests is no request: the silent connection is still served.
    idle.Send(Req("GET", "/"));
    auto r = idle.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    if (api) {
      // Every window has ended: the three stalled ones by the server, the idle one's when its
      // request was read.
      EXPECT_EQ(api->Windows().InRequest(), 0u);
    }
    // Without a backend none of the three closes, so that pass waits out all three limits, about
    // 2.3 s.
    ioc.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace veltrane::webui
