// Plain HTTP proxying (--forward-http) through the real engine: curl and raw sockets against an
// origin server of the test's own, the control API beside it, refusals, memory over a long
// download, and route mode through real HTTP and SOCKS5 nodes to a destination behind a veth pair.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/killswitch/testing.h"
#include "tests/integration/far_side.h"
#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

// ---- Raw HTTP on a blocking socket. ----

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value of the first field `name` (any letter case) in `head`, or "".
std::string Field(const std::string& head, const std::string& name) {
  const std::string lower = Lower(head);
  const size_t at = lower.find("\r\n" + Lower(name) + ":");
  if (at == std::string::npos) return "";
  const size_t begin = head.find_first_not_of(' ', at + name.size() + 3);
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

// The values of every field `name` in `head`, joined with ", ".
std::string Fields(const std::string& head, const std::string& name) {
  std::string joined;
  for (size_t at = 0; (at = Lower(head).find("\r\n" + Lower(name) + ":", at)) != std::string::npos;
       ++at) {
    const size_t begin = head.find_first_not_of(' ', at + name.size() + 3);
    if (!joined.empty()) joined += ", ";
    joined += head.substr(begin, head.find("\r\n", begin) - begin);
  }
  return joined;
}

// "HTTP/1.1 200 OK" or "GET / HTTP/1.1".
std::string FirstLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

int Status(const std::string& head) {
  return head.size() > 12 ? std::atoi(head.substr(9, 3).c_str()) : 0;
}

// The body behind `head` by its framing: chunked (decoded), a length, or, when `until_close`,
// whatever comes until the peer closes; otherwise none.
std::string ReadBody(int fd, const std::string& head, bool until_close) {
  if (Lower(Field(head, "Transfer-Encoding")).ends_with("chunked")) {
    std::string body;
    for (;;) {
      std::string line;
      while (!line.ends_with("\r\n")) {
        const std::string c = RecvN(fd, 1, seconds(30));
        if (c.empty()) return body + "<cut>";
        line += c;
      }
      // A size that is no number (a client's broken body) reads as the last chunk.
      const size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // The trailer: field lines up to an empty one.
        for (std::string trailer; trailer != "\r\n";) {
          trailer.clear();
          while (!trailer.ends_with("\r\n")) {
            const std::string c = RecvN(fd, 1, seconds(30));
            if (c.empty()) return body + "<cut>";
            trailer += c;
          }
        }
        return body;
      }
      body += RecvN(fd, size, seconds(30));
      RecvN(fd, 2, seconds(30));
    }
  }
  const std::string length = Field(head, "Content-Length");
  if (!length.empty()) return RecvN(fd, std::stoul(length), seconds(60));
  return until_close ? RecvAll(fd, seconds(30)) : "";
}

struct Answer {
  std::string head, body;
};

// One answer from the engine; `no_body` for an answer to HEAD, 204 or 304.
Answer ReadAnswer(int fd, bool no_body = false) {
  Answer a;
  a.head = RecvHead(fd);
  if (!no_body && a.head.ends_with("\r\n\r\n")) a.body = ReadBody(fd, a.head, true);
  return a;
}

std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// ---- The origin server. ----

// A keep-alive HTTP/1.1 origin that answers by path:
//   /len/N      N bytes of Pattern with Content-Length    /chunked/N  the same, chunked
//   /close/N    the same until close                      /echo       the request body back
//   /head       the request head it got, as the body      /204, /304  no body
//   /continue   100 Continue, then a short answer         /silent     never answers
//   /bad/NAME   an answer with framing a proxy must refuse
//   /big/N      N bytes with Content-Length, generated as they go out
struct Origin {
  std::atomic<int> requests{0};
  Server server;

  explicit Origin(const std::string& host = "127.0.0.1")
      : server([this](int fd) { Serve(fd); }, host) {}
  explicit Origin(int far_listen_fd) : server([this](int fd) { Serve(fd); }, far_listen_fd) {}

  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(server.port()) + path;
  }

  void Serve(int fd) {
    for (;;) {
      const std::string head = RecvHead(fd);
      if (!head.ends_with("\r\n\r\n")) return;
      ++requests;
      const std::string body = ReadBody(fd, head, false);
      const std::string line = FirstLine(head);
      const std::string method = line.substr(0, line.find(' '));
      const std::string path = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
      const bool no_body = method == "HEAD";
      auto number = [&](const std::string& prefix) {
        return static_cast<size_t>(std::stoul(path.substr(prefix.size())));
      };
      auto with_length = [&](const std::string& b) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" +
               (no_body ? "" : b);
      };
      std::string answer;
      if (path.starts_with("/len/")) {
        answer = with_length(Pattern(number("/len/")));
      } else if (path.starts_with("/chunked/")) {
        answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 (no_body ? "" : Chunked(Pattern(number("/chunked/")), 1000));
      } else if (path.starts_with("/close/")) {
        SendAll(fd, "HTTP/1.1 200 OK\r\n\r\n" + Pattern(number("/close/")));
        return;
      } else if (path == "/echo") {
        answer = with_length(body);
      } else if (path == "/head") {
        answer = with_length(head);
      } else if (path == "/204") {
        answer = "HTTP/1.1 204 No Content\r\nX-Seen: 1\r\n\r\n";
      } else if (path == "/304") {
        answer = "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\nETag: \"e\"\r\n\r\n";
      } else if (path == "/continue") {
        answer = "HTTP/1.1 100 Continue\r\n\r\n" + with_length("ok");
      } else if (path == "/silent") {
        RecvAll(fd, seconds(30));
        return;
      } else if (path == "/bad/cl-te") {
        answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
            "0\r\n\r\n";
      } else if (path == "/bad/two-cl") {
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!";
      } else if (path == "/bad/fold") {
        answer = "HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\nContent-Length: 2\r\n\r\nok";
      } else if (path == "/bad/101") {
        answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n";
      } else if (path.starts_with("/big/")) {
        size_t left = number("/big/");
        if (!SendAll(fd,
                     "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(left) + "\r\n\r\n")) {
          return;
        }
        const std::string piece = Pattern(256 * 1024);
        while (left > 0) {
          const size_t n = std::min(left, piece.size());
          if (!SendAll(fd, std::string_view(piece).substr(0, n))) return;
          left -= n;
        }
        continue;
      } else {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      }
      if (!SendAll(fd, answer)) return;
    }
  }
};

// ---- The engine with --forward-http. ----

class Forward : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Engine::Options options;
    options.args = {"--forward-http"};
    engine_ = new Engine(options);
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << engine_->Stdout() << engine_->Stderr();
  }

  // curl through the engine as an HTTP proxy, with `args` before the URLs.
  static CommandResult Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "60", "-x", "http://127.0.0.1:1080"});
    return RunCommand(args, seconds(90));
  }

  // Sends `request` on a fresh connection to the engine and reads one answer.
  static Answer Ask(const std::string& request, bool no_body = false) {
    int fd = Connect(1080);
    SendAll(fd, request);
    Answer a = ReadAnswer(fd, no_body);
    Close(fd);
    return a;
  }

  static Engine* engine_;
};
Engine* Forward::engine_ = nullptr;

TEST_F(Forward, CurlFetchesThroughTheProxyOnOneConnection) {
  Origin origin;
  const std::string dir = engine_->workdir();
  // Two URLs in one run: curl keeps its proxy connection for the second.
  CommandResult r = Curl({"-v", origin.URL("/len/1000?secret=1"), origin.URL("/chunked/70000")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == Pattern(1000) + Pattern(70000)) << r.out.size();
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
  EXPECT_EQ(origin.requests, 2);

  // http_proxy from the environment, an answer until close, and bodies both ways.
  CommandResult env = RunCommand({"env", "http_proxy=http://127.0.0.1:1080", "curl", "-sS",
                                  "--max-time", "30", origin.URL("/close/5000")},
                                 seconds(60));
  ASSERT_EQ(env.status, 0) << env.err;
  EXPECT_TRUE(env.out == Pattern(5000));
  const std::string upload = Pattern(3 * 1024 * 1024 + 5);
  std::ofstream(dir + "/up.bin", std::ios::binary) << upload;
  CommandResult sized = Curl({"--data-binary", "@" + dir + "/up.bin", origin.URL("/echo")});
  EXPECT_TRUE(sized.out == upload) << sized.err;
  CommandResult chunked = Curl({"--data-binary", "@" + dir + "/up.bin", "-H",
                                "Transfer-Encoding: chunked", origin.URL("/echo")});
  EXPECT_TRUE(chunked.out == upload) << chunked.err;
  EXPECT_EQ(origin.requests, 5);

  const std::string dest = "http://127.0.0.1:" + std::to_string(origin.server.port());
  EXPECT_TRUE(engine_->WaitForLine("[HTTP] GET " + dest + " 200"));
  EXPECT_TRUE(engine_->WaitForLine("[HTTP] POST " + dest + " 200"));
  EXPECT_EQ(engine_->Stdout().find("secret"), std::string::npos) << "a query reached the log";
  EXPECT_EQ(engine_->Stdout().find("/len/"), std::string::npos) << "a path reached the log";
}

TEST_F(Forward, OneConnectionCarriesRequestsOfEveryFraming) {
  Origin origin;
  const std::string port = std::to_string(origin.server.port());
  int fd = Connect(1080);
  // The server sees the request as a proxy must pass it on.
  SendAll(fd, "GET " + origin.URL("/head") +
                  " HTTP/1.1\r\nHost: elsewhere\r\nProxy-Authorization: Basic eDp5\r\n"
                  "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
                  "TE: trailers\r\nX-Keep: 2\r\n\r\n");
  Answer a = ReadAnswer(fd);
  EXPECT_EQ(FirstLine(a.head), "HTTP/1.1 200 OK");
  EXPECT_EQ(Field(a.head, "Via"), "1.1 veltrane");
  EXPECT_EQ(Field(a.head, "Connection"), "keep-alive");
  EXPECT_EQ(FirstLine(a.body), "GET /head HTTP/1.1");
  EXPECT_EQ(Field(a.body, "Host"), "127.0.0.1:" + port);
  EXPECT_EQ(Field(a.body, "Via"), "1.1 veltrane");
  EXPECT_EQ(Field(a.body, "X-Keep"), "2");
  EXPECT_EQ(Field(a.body, "Connection"), "close");
  for (const char* gone : {"Proxy-Authorization", "Proxy-Connection", "X-Hop", "TE"}) {
    EXPECT_EQ(Field(a.body, gone), "") << gone << "\n" << a.body;
  }

  // Answers with no body must not swallow the next answer, whatever their fields say.
  struct Step {
    std::string method, path;
    int status;
    std::string body;
    bool no_body;
  };
  const Step kSteps[] = {
      {"GET", "/chunked/3000", 200, Pattern(3000), false},
      {"HEAD", "/len/100", 200, "", true},
      {"HEAD", "/chunked/100", 200, "", true},
      {"GET", "/204", 204, "", true},
      {"GET", "/304", 304, "", true},
      {"GET", "/len/5", 200, Pattern(5), false},
  };
  for (const Step& s : kSteps) {
    SendAll(fd, s.method + " " + origin.URL(s.path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    a = ReadAnswer(fd, s.no_body);
    EXPECT_EQ(Status(a.head), s.status) << s.method << " " << s.path << "\n" << a.head;
    EXPECT_TRUE(a.body == s.body) << s.method << " " << s.path;
  }
  // Interim answers pass through; an HTTP/1.0 client gets a chunked answer until close instead.
  SendAll(fd, "GET " + origin.URL("/continue") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(RecvHead(fd), "HTTP/1.1 100 Continue\r\nVia: 1.1 veltrane\r\n\r\n");
  EXPECT_EQ(ReadAnswer(fd).body, "ok");
  SendAll(fd, "GET " + origin.URL("/chunked/2500") + " HTTP/1.0\r\n\r\n");
  a = ReadAnswer(fd);
  EXPECT_EQ(Field(a.head, "Transfer-Encoding"), "");
  EXPECT_EQ(Field(a.head, "Connection"), "close");
  EXPECT_TRUE(a.body == Pattern(2500));
  EXPECT_TRUE(PeerClosed(fd));
  Close(fd);
  EXPECT_EQ(origin.requests, 9);
}

TEST_F(Forward, RequestsThatCouldBeSmuggledAreRefused) {
  Origin origin;
  const std::string get = "GET " + origin.URL("/len/1") + " HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST " + origin.URL("/echo") + " HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, request;
    int status;
  };
  const Case kCases[] = {
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
       400},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n",
       400},
      {"two lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"folded field", get + "X-A: 1\r\n b\r\n\r\n", 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"https URL", "GET https://127.0.0.1:1/ HTTP/1.1\r\n\r\n", 400},
      {"port out of range", "GET http://127.0.0.1:99999/ HTTP/1.1\r\n\r\n", 400},
      {"user info", "GET http://u:p@127.0.0.1:1/ HTTP/1.1\r\n\r\n", 400},
      {"head over 64 KiB", get + "X-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", 431},
      {"many fields over 64 KiB",
       get +
           [] {
             std::string many;
             for (int i = 0; i < 3000; ++i)
               many += "X-" + std::to_string(i) + ": vvvvvvvvvvvvv\r\n";
             return many;
           }() +
           "\r\n",
       431},
  };
  for (const Case& c : kCases) {
    int fd = Connect(1080);
    SendAll(fd, c.request);
    bool closed = false;
    const std::string got = RecvAll(fd, seconds(10), &closed);
    EXPECT_EQ(Status(got), c.status) << c.name << "\n" << got;
    EXPECT_EQ(Field(got, "Connection"), "close") << c.name;
    EXPECT_TRUE(closed) << c.name;
    Close(fd);
  }
  // Only the request with the malformed chunk got as far as the origin: its head went out before
  // its body broke.
  for (int i = 0; i < 100 && origin.requests == 0; ++i)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(origin.requests, 1);
  EXPECT_TRUE(engine_->WaitForLine("400 (request body: bad chunk"));
  EXPECT_TRUE(engine_->WaitForLine(" - 400 (Content-Length with Transfer-Encoding)"));
  EXPECT_TRUE(engine_->WaitForLine("[HTTP] GET - 400 (folded field line)"));
  EXPECT_TRUE(engine_->WaitForLine("[HTTP] - - 431 (request head over 64 KiB)"));
}

TEST_F(Forward, AnswersThatCouldBeSmuggledAreRefused) {
  Origin origin;
  for (const char* path : {"/bad/cl-te", "/bad/two-cl", "/bad/fold", "/bad/101"}) {
    int fd = Connect(1080);
    SendAll(fd, "GET " + origin.URL(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    const std::string got = RecvAll(fd, seconds(10), &closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << path << "\n" << got;
    EXPECT_TRUE(closed) << path;
    Close(fd);
  }
  EXPECT_EQ(origin.requests, 4);
}

TEST_F(Forward, TheControlAPIKeepsItsOwnAddresses) {
  for (const char* target : {"http://127.0.0.1:1080/status", "http://LOCALHOST:1080/status",
                             "HTTP://localhost:1080/api/status", "/status"}) {
    const Answer a =
        Ask(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:1080\r\n\r\n");
    EXPECT_EQ(FirstLine(a.head), "HTTP/1.1 200 OK") << target;
    EXPECT_EQ(a.body, R"({"active_node":"","connected":false,"installed":true,"running":true})")
        << target;
  }
}

TEST_F(Forward, ForwardsBackToTheEngineAreRefused) {
  // Other spellings of the proxy port and the dashboard's: the connection, not the text, tells.
  for (const char* target :
       {"http://0.0.0.0:1080/status", "http://127.1:1080/status", "http://2130706433:1080/",
        "http://[::ffff:127.0.0.1]:1080/status", "http://127.0.0.2:1080/", "http://127.0.0.1:8080/",
        "http://localhost:8080/api/status"}) {
    int fd = Connect(1080);
    SendAll(fd, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    const std::string got = RecvAll(fd, seconds(10), &closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << target << "\n" << got;
    EXPECT_TRUE(closed) << target;
    Close(fd);
  }
  EXPECT_TRUE(engine_->WaitForLine("leads back to the engine's own 127.0.0.1:1080"));
  EXPECT_TRUE(engine_->WaitForLine("leads back to the engine's own 127.0.0.1:8080"));
  EXPECT_EQ(Status(Ask("GET /status HTTP/1.1\r\n\r\n").head), 200);
}

TEST_F(Forward, LongDownloadStreamsInBoundedMemory) {
  Origin origin;
  // A first forward settles the engine's buffers and caches.
  ASSERT_EQ(Curl({origin.URL("/len/100")}).status, 0);
  const long before = engine_->RssKiB();
  std::atomic<bool> done{false};
  std::atomic<long> most{before};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most.load(), engine_->RssKiB());
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  constexpr size_t kBytes = size_t{1} << 30;
  CommandResult r = Curl(
      {"-o", "/dev/null", "-w", "%{size_download}", origin.URL("/big/" + std::to_string(kBytes))});
  done = true;
  sampler.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(kBytes));
  // 1 GiB went through; the engine grew by a few buffers at most.
  EXPECT_LT(most - before, 32 * 1024) << "KiB before " << before << ", at most " << most;
}

TEST_F(Forward, BadInputLeavesNothingBehind) {
  Origin origin;
  ASSERT_EQ(Curl({origin.URL("/len/1")}).status, 0);
  std::this_thread::sleep_for(milliseconds(300));
  const int baseline = engine_->OpenFds();
  const std::string post = "POST " + origin.URL("/echo") + " HTTP/1.1\r\nHost: x\r\n";
  const std::string kSends[] = {
      // Bodies that never end: the client gives up part-way.
      post + "Content-Length: 1000000000\r\n\r\n" + Pattern(70000),
      post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
      // A server that never answers: the client gives up waiting.
      "GET " + origin.URL("/silent") + " HTTP/1.1\r\n\r\n",
      // A head that never ends, a bad URL, a head too large, a smuggling shape.
      "GET " + origin.URL("/len/1") + " HTTP/1.1\r\nX-A: 1",
      "GET http://[::1/ HTTP/1.1\r\n\r\n",
      "GET " + origin.URL("/") + " HTTP/1.1\r\nX: " + std::string(66 * 1024, 'x') + "\r\n\r\n",
      post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
  };
  std::vector<int> open;
  for (const std::string& sent : kSends) {
    int fd = Connect(1080);
    ASSERT_GE(fd, 0);
    SendAll(fd, sent);
    open.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(500));
  for (int fd : open) Close(fd);
  int now = -1;
  for (int i = 0; i < 100 && now != baseline; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    now = engine_->OpenFds();
  }
  EXPECT_EQ(now, baseline);
  // Still forwarding.
  CommandResult r = Curl({origin.URL("/len/64")});
  EXPECT_TRUE(r.out == Pattern(64)) << r.err;
}

// ---- Without the option nothing changes. ----

TEST(ForwardOff, PlainRequestsReachTheControlAPIAsBefore) {
  Origin origin;
  Engine engine;
  const std::string get = "GET " + origin.URL("/len/1") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  int fd = Connect(1080);
  SendAll(fd, get);
  const std::string got = RecvAll(fd, seconds(10));
  Close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got;
  EXPECT_TRUE(got.ends_with(R"({"error":"Endpoint not found"})")) << got;
  for (const char* method : {"HEAD", "DELETE", "TRACE"}) {
    fd = Connect(1080);
    SendAll(fd, std::string(method) + " " + origin.URL("/len/1") + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(PeerClosed(fd)) << method;
    Close(fd);
  }
  EXPECT_EQ(origin.requests, 0);
  EXPECT_TRUE(engine.WaitForLine("[PROXY] Unknown protocol starting with byte: 0x48"));
  EXPECT_TRUE(engine.WaitForLine("[PROXY] Unknown protocol starting with byte: 0x44"));
  EXPECT_TRUE(engine.WaitForLine("[PROXY] Unknown protocol starting with byte: 0x54"));
}

// ---- Route mode: through real nodes, to a destination behind a veth pair. ----

void ConnectTo(const std::string& id) { ControlAPI("/connect", R"({"node_id":")" + id + R"("})"); }

// Both nodes want a user name and password, which they get from the node file. A node that refuses
// them with 407 gives the client the engine's 502, not a request for credentials it never offered;
// tinyproxy refuses a plain request with 401, which cannot be told from a server's own and is
// passed on. Either way nothing reaches the destination.
TEST(ForwardRouted, GoesThroughAnHTTPNodeAndASOCKS5Node) {
  FarSide far;
  ASSERT_TRUE(far.ok());
  const int listening = far.Listen("10.203.0.2", 0);
  ASSERT_GE(listening, 0);
  Origin dest(listening);
  const std::string url = dest.URL("/head", "10.203.0.2");

  char tmpl[] = "/tmp/vt-forward-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0777);
  // tinyproxy adds its own Via, which the destination then shows.
  std::ofstream(dir + "/tinyproxy.conf")
      << "User nobody\nGroup nogroup\nPort 8888\nListen 127.0.0.1\nAllow 127.0.0.1\n"
         "LogLevel Error\nBasicAuth alice pw-tiny\n";
  Daemon tinyproxy({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
  Daemon microsocks({"microsocks", "-i", "127.0.0.1", "-p", "1081", "-u", "bob", "-P", "pw-mic"});
  Server gate([](int fd) {
    RecvHead(fd);
    SendAll(fd,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
            "Content-Length: 0\r\n\r\n");
  });
  ASSERT_TRUE(WaitListening(8888) && WaitListening(1081));
  fs::create_directory(dir + "/configs");
  std::ofstream(dir + "/configs/nodes.json")
      << R"([{"ID":"tiny","Host":"127.0.0.1","Port":8888,"Type":"HTTP","Region":"R",)"
         R"("Username":"alice","Password":"pw-tiny"},)"
         R"({"ID":"tiny-bad","Host":"127.0.0.1","Port":8888,"Type":"HTTP","Region":"R",)"
         R"("Username":"alice","Password":"pw-wrong"},)"
         R"({"ID":"gate","Host":"127.0.0.1","Port":)" +
             std::to_string(gate.port()) +
             R"(,"Type":"HTTP","Region":"R","Username":"alice","Password":"pw-gate"},)"
             R"({"ID":"mic","Host":"127.0.0.1","Port":1081,"Type":"SOCKS5","Region":"R",)"
             R"("Username":"bob","Password":"pw-mic"}])";
  Engine::Options options;
  options.workdir = dir;
  options.args = {"--route", "--forward-http"};
  Engine engine(options);
  auto fetch = [&](const std::string& from = "") {
    CommandResult r = RunCommand({"curl", "-sS", "--max-time", "10", "-x", "http://127.0.0.1:1080",
                                  from.empty() ? url : from},
                                 seconds(20));
    return r.status == 0 ? r.out : "curl: " + r.err;
  };

  ConnectTo("tiny");
  std::string seen = fetch();
  EXPECT_EQ(FirstLine(seen), "GET /head HTTP/1.1") << seen;
  EXPECT_NE(Fields(seen, "Via").find("1.1 veltrane"), std::string::npos) << seen;
  EXPECT_NE(Fields(seen, "Via").find("tinyproxy"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("pw-"), std::string::npos) << seen;
  EXPECT_TRUE(
      engine.WaitForLine("[ROUTE] 10.203.0.2:" + std::to_string(dest.server.port()) + " via tiny"));

  // A server on this machine is no business of the node's: it is reached directly.
  Origin local;
  seen = fetch(local.URL("/head", "localhost"));
  EXPECT_EQ(Fields(seen, "Via"), "1.1 veltrane") << seen;
  EXPECT_EQ(local.requests, 1);
  EXPECT_TRUE(engine.WaitForLine("[ROUTE] localhost:" + std::to_string(local.server.port()) +
                                 " direct (loopback)"));

  const std::string logged = "[HTTP] GET http://10.203.0.2:" + std::to_string(dest.server.port());
  ConnectTo("tiny-bad");
  seen = fetch();
  EXPECT_TRUE(engine.WaitForLine(logged + " 401")) << seen;
  ConnectTo("gate");
  seen = fetch();
  EXPECT_NE(seen.find("via gate: node refused the credentials"), std::string::npos) << seen;
  EXPECT_TRUE(engine.WaitForLine(logged + " 502 (via gate: node refused the credentials)"));
  EXPECT_EQ(dest.requests, 1);

  ConnectTo("mic");
  seen = fetch();
  EXPECT_EQ(FirstLine(seen), "GET /head HTTP/1.1") << seen;
  EXPECT_EQ(Fields(seen, "Via"), "1.1 veltrane") << seen;
  EXPECT_TRUE(
      engine.WaitForLine("[ROUTE] 10.203.0.2:" + std::to_string(dest.server.port()) + " via mic"));
  EXPECT_EQ(dest.requests, 2);

  // The node gone, the request fails; nothing goes direct.
  microsocks.Stop();
  int fd = Connect(1080);
  SendAll(fd, "GET " + url + " HTTP/1.1\r\n\r\n");
  const std::string got = RecvAll(fd, seconds(10));
  Close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;
  EXPECT_NE(got.find("via mic: "), std::string::npos) << got;
  EXPECT_EQ(dest.requests, 2);
  EXPECT_EQ(engine.Stdout().find("pw-"), std::string::npos);
  EXPECT_EQ(engine.Stderr().find("pw-"), std::string::npos);
  if (HasFailure()) std::cerr << engine.Stdout() << engine.Stderr();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace veltrane::testing
