// The dashboard server in the real engine on 127.0.0.1:8080, driven by curl and raw sockets.

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

constexpr char kLive[] = "[WEBUI] Dashboard live at http://127.0.0.1:8080";

std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(VELTRANE_STATIC_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

CommandResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--noproxy", "*", "--max-time", "10"});
  return RunCommand(args, milliseconds(15000));
}

// Status, type and length of an answer, as curl reports them.
std::string CurlSummary(std::vector<std::string> args) {
  args.insert(args.end(),
              {"-o", "/dev/null", "-w", "%{http_code} %{content_type} %{size_download}"});
  return Curl(args).out;
}

// `head` with the Date header's value replaced by "*"; the value must have the HTTP date form
// ("Mon, 02 Jan 2006 15:04:05 GMT"), or it is left as it is.
std::string MaskDate(std::string head) {
  size_t at = head.find("\r\nDate: ");
  if (at == std::string::npos) return head;
  at += 8;
  size_t end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  if (value.size() == 29 && value[3] == ',' && value.substr(25) == " GMT") {
    head.replace(at, end - at, "*");
  }
  return head;
}

// Whether `line` begins with a local date and time as the error log writes it:
// "YYYY/MM/DD HH:MM:SS ".
bool HasTimestamp(std::string_view line) {
  const std::string_view form = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i]) {
      return false;
    }
  }
  return true;
}

// Reads one answer's head (through the blank line) from `fd`, leaving nothing unread when the
// answer has `body_length` body bytes; returns head and body.
std::pair<std::string, std::string> ReadAnswer(int fd, size_t body_length) {
  std::string head = RecvHead(fd);
  return {head, RecvN(fd, body_length)};
}

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<Engine>();
    ASSERT_TRUE(engine_->WaitForLine(kLive)) << engine_->Stdout();
    // The live line comes before the port is bound: wait until it answers.
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(8080);
      if (fd >= 0) {
        Close(fd);
        return;
      }
      std::this_thread::sleep_for(milliseconds(25));
    }
    FAIL() << "port 8080 never answered";
  }

  std::unique_ptr<Engine> engine_;
};

TEST_F(DashboardTest, ServesTheBuiltInFiles) {
  struct File {
    std::string path;  // what is asked for
    std::string name;  // the file in the tree
    std::string type;
  };
  const File files[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/login.html", "login.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/sw.js", "sw.js", "text/javascript; charset=utf-8"},
      {"/logo.png", "logo.png", "image/png"},
      {"/wux.png", "wux.png", "image/png"},
      {"/world.geo.json", "world.geo.json", "application/json"},
      {"/manifest.json", "manifest.json", "application/json"},
  };
  for (const auto& [path, name, type] : files) {
    const std::string source = ReadSource(name);
    ASSERT_FALSE(source.empty()) << name;
    CommandResult r = Curl({"-D", "/dev/stderr", "http://127.0.0.1:8080" + path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == source) << name << " differs from the file in the tree";
    EXPECT_NE(r.err.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Content-Type: " + type + "\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Content-Length: " + std::to_string(source.size()) + "\r\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Accept-Ranges: bytes\r\n"), std::string::npos) << r.err;
    for (const char* absent : {"Last-Modified", "ETag", "Cache-Control"}) {
      EXPECT_EQ(r.err.find(absent), std::string::npos) << name << " has " << absent;
    }
  }
}

TEST_F(DashboardTest, AnswersWithCurl) {
  const std::string logo = ReadSource("logo.png");
  const std::string size = std::to_string(logo.size());
  const std::string base = "http://127.0.0.1:8080";
  struct Case {
    std::vector<std::string> args;
    std::string summary;
  };
  const Case cases[] = {
      {{base + "/logo.png"}, "200 image/png " + size},
      {{"-I", base + "/logo.png"}, "200 image/png 0"},
      {{"-X", "POST", "-d", "x=1", base + "/logo.png"}, "200 image/png " + size},
      {{"--http1.0", base + "/wux.png"},
       "200 image/png " + std::to_string(ReadSource("wux.png").size())},
      {{"-r", "0-9", base + "/logo.png"}, "206 image/png 10"},
      {{"-r", size + "-", base + "/logo.png"}, "416 text/plain; charset=utf-8 33"},
      {{base + "/index.html"}, "301  0"},
      {{base + "/manifest.json/"}, "301  0"},
      {{base + "//manifest.json"},
       "301 text/html; charset=utf-8 " +
           std::to_string(
               std::string("<a href=\"/manifest.json\">Moved Permanently</a>.\n\n").size())},
      {{base + "/api/status"}, "404 text/plain; charset=utf-8 19"},
      {{base + "/api/state"}, "404 text/plain; charset=utf-8 19"},
      {{base + "/api/nodes"}, "404 text/plain; charset=utf-8 19"},
      {{base + "/static/app.js"}, "404 text/plain; charset=utf-8 19"},
      {{base + "/world.svg"}, "404 text/plain; charset=utf-8 19"},
      {{"-X", "POST", "-H", "Content-Type: application/json", "-d",
        R"({"username":"a","password":"b"})", base + "/api/login"},
       "404 text/plain; charset=utf-8 19"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(CurlSummary(c.args), c.summary) << joined;
  }

  // Redirect targets, and the not-found text.
  EXPECT_EQ(Curl({"-w", "%{redirect_url}", base + "/index.html?x=1"}).out, base + "/?x=1");
  EXPECT_EQ(Curl({"-w", "%{redirect_url}", base + "/manifest.json/"}).out, base + "/manifest.json");
  EXPECT_EQ(Curl({"-X", "POST", "-d", "{}", base + "/api/login"}).out, "404 page not found\n");

  // A range of the logo is its first bytes: the JPEG start-of-image marker.
  CommandResult head = Curl({"-r", "0-2", base + "/logo.png"});
  EXPECT_EQ(head.out, "\xff\xd8\xff");
  // Several ranges come as one multipart body.
  CommandResult multi = Curl({"-D", "/dev/stderr", "-r", "0-1,4-5", base + "/logo.png"});
  EXPECT_NE(multi.err.find("HTTP/1.1 206 Partial Content"), std::string::npos);
  EXPECT_NE(multi.err.find("Content-Type: multipart/byteranges; boundary="), std::string::npos);
  EXPECT_NE(multi.out.find("Content-Range: bytes 0-1/" + size + "\r\nContent-Type: image/png"),
            std::string::npos);
  EXPECT_NE(multi.out.find("Content-Range: bytes 4-5/" + size + "\r\n"), std::string::npos);
  // An unsatisfiable range names the size.
  CommandResult bad = Curl({"-D", "/dev/stderr", "-r", size + "-", base + "/logo.png"});
  EXPECT_NE(bad.err.find("Content-Range: bytes */" + size + "\r\n"), std::string::npos) << bad.err;
}

TEST_F(DashboardTest, RawAnswersOnOnePersistentConnection) {
  const std::string manifest = ReadSource("manifest.json");
  int fd = Connect(8080);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /manifest.json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"));
  auto [head1, body1] = ReadAnswer(fd, manifest.size());
  EXPECT_EQ(MaskDate(head1), "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                                 std::to_string(manifest.size()) +
                                 "\r\nContent-Type: application/json\r\nDate: *\r\n\r\n");
  EXPECT_EQ(body1, manifest);

  // The second request on the same connection: the not-found answer for a page request.
  ASSERT_TRUE(SendAll(fd,
                      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  auto [head2, body2] = ReadAnswer(fd, 19);
  EXPECT_EQ(MaskDate(head2),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nDate: *\r\nX-Content-Type-Options: nosniff\r\n\r\n");
  EXPECT_EQ(body2, "404 page not found\n");

  // Pipelined: the redirect of /index.html and a HEAD, in one write.
  ASSERT_TRUE(SendAll(fd,
                      "GET /index.html?a=b HTTP/1.1\r\nHost: x\r\n\r\n"
                      "HEAD /wux.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto [head3, body3] = ReadAnswer(fd, 0);
  EXPECT_EQ(MaskDate(head3),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nDate: *\r\n"
            "Location: ./?a=b\r\n\r\n");
  auto [head4, body4] = ReadAnswer(fd, 0);
  EXPECT_NE(head4.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head4;
  EXPECT_NE(head4.find("Content-Length: " + std::to_string(ReadSource("wux.png").size())),
            std::string::npos)
      << head4;
  EXPECT_NE(head4.find("Connection: close\r\n"), std::string::npos) << head4;
  EXPECT_TRUE(PeerClosed(fd)) << "no body after a HEAD answer, then the end";
  Close(fd);
}

TEST(DashboardPortTaken, EngineWarnsAndProxyRunsOn) {
  // Something else holds 127.0.0.1:8080 before the engine starts.
  const Listener holder = Occupy(8080);

  Engine engine;
  ASSERT_TRUE(engine.WaitForLine(kLive)) << engine.Stdout();
  ASSERT_TRUE(engine.WaitForStderr("[WARN] Dashboard server error:")) << engine.Stderr();
  const std::string err = engine.Stderr();
  const std::string warning =
      "[WARN] Dashboard server error: listen tcp 127.0.0.1:8080: bind: address already in use\n";
  const size_t at = err.find(warning);
  ASSERT_NE(at, std::string::npos) << err;
  const size_t line_start = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
  EXPECT_EQ(at - line_start, 20u) << err;
  EXPECT_TRUE(HasTimestamp(std::string_view(err).substr(line_start))) << err;

  ASSERT_TRUE(engine.WaitForLine("[SYS] Press Ctrl+C to stop.")) << engine.Stdout();

  // The proxy works: a plain web server reached through the HTTP proxy on 1080.
  Server web([](int fd) {
    RecvN(fd, 1);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  });
  CommandResult r =
      RunCommand({"curl", "-sS", "--max-time", "10", "-p", "-x", "http://127.0.0.1:1080",
                  "http://127.0.0.1:" + std::to_string(web.port()) + "/"},
                 milliseconds(15000));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello");

  // And it keeps running until told to stop.
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(), 0) << engine.Stdout() << engine.Stderr();
  Close(holder.fd);
}

}  // namespace
}  // namespace veltrane::testing
