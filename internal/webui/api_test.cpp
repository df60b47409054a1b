#include "internal/webui/api.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "internal/common/test_util.h"
#include "internal/webui/server.h"

namespace veltrane::webui {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  struct Case {
    std::string_view given, expected;
    bool equal;
  };
  const Case kCases[] = {
      {"secret", "secret", true},
      {"", "", true},
      {"secreT", "secret", false},
      {"secre", "secret", false},
      {"secrets", "secret", false},
      {"", "secret", false},
      {"x", "", false},
      {std::string_view("se\0ret", 6), "secret", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ConstantTimeEqual(c.given, c.expected), c.equal) << c.given;
}

TEST(Credentials, AreRandomPerRunAndOfTheirShape) {
  Credentials a = NewCredentials(), b = NewCredentials();
  EXPECT_NE(a.password, b.password);
  EXPECT_NE(a.username + a.password, b.username + b.password);
  for (const Credentials& c : {a, b}) {
    EXPECT_EQ(c.username.size(), 12u);
    EXPECT_TRUE(c.username.starts_with("local-"));
    ASSERT_EQ(c.password.size(), 24u);
    for (char ch : c.password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;
  }
  const std::string token = RandomHex(32);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, RandomHex(32));
}

TEST(SignIn, TenFailuresWithinAMinuteLockForTheRestOfIt) {
  SignIn s({"user", "pass"});
  const auto t0 = SignIn::Clock::time_point() + 1h;
  EXPECT_EQ(s.Attempt("user", "pass", t0).outcome, SignIn::Outcome::kAccepted);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s.Attempt("user", "wrong", t0 + i * 1s).outcome, SignIn::Outcome::kRefused) << i;
  }
  // The right password is not even checked while locked, and a locked try does not count.
  SignIn::Result r = s.Attempt("user", "pass", t0 + 20s);
  EXPECT_EQ(r.outcome, SignIn::Outcome::kLocked);
  EXPECT_EQ(r.retry_after_s, 40);
  EXPECT_EQ(s.Attempt("user", "pass", t0 + 59s + 500ms).outcome, SignIn::Outcome::kLocked);
  // A minute after the first failure nine remain in the window: one more try is checked, and
  // a wrong one locks again until the second failure is a minute old.
  EXPECT_EQ(s.Attempt("user", "wrong", t0 + 60s).outcome, SignIn::Outcome::kRefused);
  EXPECT_EQ(s.Attempt("user", "pass", t0 + 60s).outcome, SignIn::Outcome::kLocked);
  EXPECT_EQ(s.Attempt("user", "pass", t0 + 61s).outcome, SignIn::Outcome::kAccepted);
}

TEST(SignIn, FailuresSpreadOverMoreThanAMinuteNeverLock) {
  SignIn s({"user", "pass"});
  const auto t0 = SignIn::Clock::time_point() + 1h;
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(s.Attempt("user", "nope", t0 + i * 7s).outcome, SignIn::Outcome::kRefused) << i;
  }
  EXPECT_EQ(s.Attempt("user", "pass", t0 + 210s).outcome, SignIn::Outcome::kAccepted);
}

TEST(FromDashboard, NamesTheDashboardByHostAndOrigin) {
  struct Case {
    std::string_view host;
    std::optional<std::string_view> origin;
    bool allowed;
  };
  const Case kCases[] = {
      {"127.0.0.1:8080", std::nullopt, true},
      {"localhost:8080", std::nullopt, true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"localhost:8080", "http://localhost:8080", true},
      {"127.0.0.1:8080", "http://localhost:8080", true},
      // DNS rebinding: a page of another site whose name now points at loopback.
      {"evil.example:8080", std::nullopt, false},
      {"127.0.0.1", std::nullopt, false},
      {"127.0.0.1:80", std::nullopt, false},
      {"", std::nullopt, false},
      {"127.0.0.1:8080.evil.example", std::nullopt, false},
      // Other origins, loopback ones on other ports too.
      {"127.0.0.1:8080", "http://127.0.0.1:3000", false},
      {"127.0.0.1:8080", "http://evil.example", false},
      {"127.0.0.1:8080", "null", false},
      {"127.0.0.1:8080", "", false},
      {"127.0.0.1:8080", "https://127.0.0.1:8080", false},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FromDashboard(c.host, c.origin, 8080), c.allowed)
        << c.host << " " << c.origin.value_or("(none)");
  }
}

// A backend that records what it is asked and answers from a table.
class FakeBackend : public Backend {
 public:
  net::awaitable<std::vector<Health>> Audit(std::vector<ServerEntry> targets) override {
    std::vector<Health> out;
    std::lock_guard lock(mu_);
    for (const ServerEntry& t : targets) {
      audited.push_back(t.host + ":" + std::to_string(t.port));
      out.push_back({t.host == "alive.test", t.host == "alive.test" ? 7 : 2000});
    }
    co_return out;
  }
  net::awaitable<Verdict> Check(ServerEntry target, std::string type, Login login) override {
    std::lock_guard lock(mu_);
    checked.push_back(target.host + ":" + std::to_string(target.port) + " " + type);
    logins.push_back(login.user + "/" + login.pass);
    if (target.host == "alive.test") co_return Verdict{true, ""};
    co_return Verdict{false, "connect: connection refused"};
  }
  void Connect() override { ++connects; }
  void Disconnect() override { ++disconnects; }

  std::mutex mu_;
  std::vector<std::string> audited, checked, logins;
  std::atomic<int> connects{0}, disconnects{0};
};

class APITest : public ::testing::Test {
 protected:
  API::Reply Call(std::string_view path, std::string_view body, std::string_view method = "POST") {
    return test::RunTask(ioc_, api_.Handle(method, path, body));
  }
  static json::value Parsed(const API::Reply& r) { return json::parse(r.body); }

  net::io_context ioc_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  API api_{8080, backend_, {"local-abc123", "S3cretPassw0rd"}, {}};
};

TEST_F(APITest, RequestAccessHandsOutCredentialsThatSignIn) {
  API::Reply r = Call("/api/auth/request-access", R"({"email":"a@b.c"})");
  ASSERT_EQ(r.status, http::status::ok);
  json::value v = Parsed(r);
  EXPECT_EQ(v.at("success"), true);
  const json::object& cred = v.at("credentials").as_object();

  const std::string login = json::serialize(
      json::object{{"username", cred.at("username")}, {"password", cred.at("password")}});
  API::Reply ok = Call("/api/login", login);
  ASSERT_EQ(ok.status, http::status::ok) << ok.body;
  EXPECT_EQ(Parsed(ok).at("success"), true);
  const std::string token(Parsed(ok).at("token").as_string());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(Parsed(Call("/api/login", login)).at("token").as_string(), token);

  API::Reply bad = Call("/api/login", R"({"username":"local-abc123","password":"S3cretPassw0rD"})");
  EXPECT_EQ(bad.status, http::status::unauthorized);
  EXPECT_EQ(Parsed(bad).at("success"), false);
  EXPECT_TRUE(Parsed(bad).at("message").is_string());
}

TEST_F(APITest, AFloodOfFailedSignInsGets429WithAMessage) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Call("/api/login", R"({"username":"x","password":"y"})").status,
              http::status::unauthorized);
  }
  API::Reply r = Call("/api/login", R"({"username":"local-abc123","password":"S3cretPassw0rd"})");
  EXPECT_EQ(r.status, http::status::too_many_requests);
  EXPECT_TRUE(Parsed(r).at("message").is_string());
  EXPECT_GE(Parsed(r).at("retryAfter").as_int64(), 1);
}

TEST_F(APITest, BodiesThatAreNotTheJSONAskedForGet400WithAMessage) {
  struct Case {
    std::string_view path, body;
  };
  const Case kCases[] = {
      {"/api/login", ""},
      {"/api/login", "not json"},
      {"/api/login", R"({"username":"a","password":"b")"},    // cut short
      {"/api/login", R"({"username":"a","password":"b",})"},  // trailing comma
      {"/api/login", R"({"username":"a","password":"b"} x)"},
      {"/api/login", R"({"username":"a","password":"b"} // note)"},
      {"/api/login", R"(["a","b"])"},
      {"/api/login", R"({"username":"a","password":7})"},
      {"/api/login", R"({"username":"a"})"},
      {"/api/login", "{\"username\":\"a\",\"password\":\"\xff\"}"},  // not UTF-8
      {"/api/auth/request-access", "{}"},
      {"/api/auth/request-access", R"({"email":""})"},
      {"/api/auth/request-access", R"({"email":null})"},
      {"/api/audit", R"({"host":"a","port":1})"},
      {"/api/audit", "[" + std::string(40, '[') + std::string(40, ']') + "]"},  // too deep
      {"/api/proxy/check", "[]"},
      {"/api/proxy/check", "null"},
  };
  for (const auto& c : kCases) {
    API::Reply r = Call(c.path, c.body);
    EXPECT_EQ(r.status, http::status::bad_request) << c.path << " " << c.body;
    EXPECT_TRUE(json::parse(r.body).at("message").is_string()) << c.body;
  }
  // None of them counted as a failed sign-in.
  EXPECT_EQ(Call("/api/login", R"({"username":"local-abc123","password":"S3cretPassw0rd"})").status,
            http::status::ok);
}

TEST_F(APITest, AuditAnswersInRequestOrderAndMalformedEntriesDead) {
  API::Reply r =
      Call("/api/audit",
           R"([{"host":"alive.test","port":443},{"host":"dead.test","port":80},)"
           R"({"host":"alive.test","port":0},{"host":"alive.test","port":65536},)"
           R"({"host":"alive.test","port":"80"},{"host":"alive.test","port":80.5},)"
           R"({"port":80},{"host":"","port":80},{"host":"alive\u0000.test","port":80},)"
           R"(7,null,{"host":"alive.test","port":null},{"host":"alive.test","port":65535}])");
  ASSERT_EQ(r.status, http::status::ok) << r.body;
  EXPECT_EQ(
      r.body,
      R"([{"alive":true,"latency":7},{"alive":false,"latency":2000},)"
      R"({"alive":false,"latency":0},{"alive":false,"latency":0},{"alive":false,"latency":0},)"
      R"({"alive":false,"latency":0},{"alive":false,"latency":0},{"alive":false,"latency":0},)"
      R"({"alive":false,"latency":0},{"alive":false,"latency":0},{"alive":false,"latency":0},)"
      R"({"alive":false,"latency":0},{"alive":true,"latency":7}])");
  EXPECT_EQ(backend_->audited,
            (std::vector<std::string>{"alive.test:443", "dead.test:80", "alive.test:65535"}));
}

TEST_F(APITest, AuditTakesAtMost64Entries) {
  auto entries = [](int n) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) body += std::string(i ? "," : "") + R"({"host":"h","port":1})";
    return body + "]";
  };
  API::Reply ok = Call("/api/audit", entries(64));
  EXPECT_EQ(ok.status, http::status::ok);
  EXPECT_EQ(json::parse(ok.body).as_array().size(), 64u);
  EXPECT_EQ(Call("/api/audit", entries(65)).status, http::status::bad_request);
  EXPECT_EQ(Call("/api/audit", "[]").body, "[]");
  EXPECT_EQ(backend_->audited.size(), 64u);
}

TEST_F(APITest, CheckAnswersEveryInvalidInputAsNotAliveWithAReason) {
  struct Case {
    std::string_view body, answer;
  };
  const Case kCases[] = {
      {R"({"host":"alive.test","port":1080,"type":"SOCKS5"})", R"({"alive":true})"},
      {R"({"host":"alive.test","port":1080,"type":"https"})", R"({"alive":true})"},
      {R"({"host":"dead.test","port":1080,"type":"HTTP"})",
       R"({"alive":false,"reason":"connect: connection refused"})"},
      {R"({"host":"alive.test","port":null,"type":"SOCKS5"})",
       R"({"alive":false,"reason":"Invalid port"})"},
      {R"({"host":"alive.test","port":0,"type":"SOCKS5"})",
       R"({"alive":false,"reason":"Invalid port"})"},
      {R"({"host":"alive.test","port":70000,"type":"SOCKS5"})",
       R"({"alive":false,"reason":"Invalid port"})"},
      {R"({"host":"alive.test","port":-1,"type":"SOCKS5"})",
       R"({"alive":false,"reason":"Invalid port"})"},
      {R"({"host":"alive.test","port":"1080","type":"SOCKS5"})",
       R"({"alive":false,"reason":"Invalid port"})"},
      {R"({"host":"alive\u0000.test","port":1080,"type":"SOCKS5"})",
       R"({"alive":false,"reason":"Invalid host"})"},
      {R"({"host":"a b","port":1080,"type":"SOCKS5"})",
       R"({"alive":false,"reason":"Invalid host"})"},
      {R"({"port":1080,"type":"SOCKS5"})", R"({"alive":false,"reason":"Invalid host"})"},
      {R"({"host":"alive.test","port":1080,"type":"FTP"})",
       R"({"alive":false,"reason":"Unknown proxy type"})"},
      {R"({"host":"alive.test","port":1080})", R"({"alive":false,"reason":"Unknown proxy type"})"},
  };
  for (const auto& c : kCases) {
    API::Reply r = Call("/api/proxy/check", c.body);
    EXPECT_EQ(r.status, http::status::ok) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(backend_->checked,
            (std::vector<std::string>{"alive.test:1080 SOCKS5", "alive.test:1080 HTTPS",
                                      "dead.test:1080 HTTP"}));
}

// The form's user name and password reach the backend as given; a value that is no string is
// refused here, before the backend is asked.
TEST_F(APITest, CheckHandsTheLoginToTheBackend) {
  struct Case {
    std::string_view members;
    std::string login;  // as the backend got it, "" when it was not asked
  };
  const Case kCases[] = {
      {R"("user":"alice","pass":"s3cret")", "alice/s3cret"},
      {R"("user":"a:b\u0000","pass":" p ")", std::string("a:b\0/ p ", 8)},
      {R"("pass":"only")", "/only"},
      {R"("user":null,"pass":null)", "/"},
      {R"("user":"alice","pass":7)", ""},
      {R"("user":["alice"],"pass":"s3cret")", ""},
      {R"("user":false)", ""},
  };
  for (const Case& c : kCases) {
    backend_->logins.clear();
    const std::string body =
        R"({"host":"alive.test","port":1080,"type":"SOCKS5",)" + std::string(c.members) + "}";
    API::Reply r = Call("/api/proxy/check", body);
    EXPECT_EQ(r.status, http::status::ok) << body;
    if (c.login.empty()) {
      EXPECT_EQ(r.body, R"({"alive":false,"reason":"Invalid credentials"})") << body;
      EXPECT_TRUE(backend_->logins.empty()) << body;
    } else {
      EXPECT_EQ(r.body, R"({"alive":true})") << body;
      EXPECT_EQ(backend_->logins, std::vector<std::string>{c.login}) << body;
    }
  }
}

TEST_F(APITest, ConnectAndDisconnectDriveTheBackendAndOnlyPOSTIsAllowed) {
  EXPECT_EQ(Call("/api/connect", "").status, http::status::ok);
  EXPECT_EQ(Call("/api/connect", "not even json").status, http::status::ok);
  EXPECT_EQ(Call("/api/disconnect", "").status, http::status::ok);
  EXPECT_EQ(backend_->connects, 2);
  EXPECT_EQ(backend_->disconnects, 1);
  for (std::string_view method : {"GET", "PUT", "OPTIONS", "DELETE"}) {
    EXPECT_EQ(Call("/api/connect", "", method).status, http::status::method_not_allowed) << method;
  }
  EXPECT_EQ(backend_->connects, 2);
}

// ---- Over the wire: the dashboard server with the API on a kernel-chosen port. ----

class APIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    auto api = std::make_shared<API>(port_, backend_, Credentials{"u", "p"}, Logger{});
    FileTree root(std::vector<File>{{"index.html", "<p>dashboard</p>"}});
    net::co_spawn(ioc_, ServeListener(acceptor_, std::move(root), api), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    thread_.join();
  }

  // Sends `request` and the end of the stream on a connection of its own and returns everything
  // until the server closes it or 5 s pass.
  std::string Exchange(const std::string& request) {
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::address_v4::loopback(), port_});
    net::write(s, net::buffer(request));
    s.shutdown(tcp::socket::shutdown_send);
    std::string out;
    net::steady_timer limit(io, 5s);
    limit.async_wait([&](error_code ec) {
      if (!ec) s.close();
    });
    std::array<char, 4096> buf;
    std::function<void()> read = [&] {
      s.async_read_some(net::buffer(buf), [&](error_code ec, size_t n) {
        out.append(buf.data(), n);
        if (ec) {
          limit.cancel();
          return;
        }
        read();
      });
    };
    read();
    io.run();
    return out;
  }
  std::string Post(std::string_view path, std::string_view body, std::string_view extra = {},
                   std::string host = {}) {
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port_);
    return Exchange("POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                    std::string(extra) + "Content-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body));
  }
  static std::string Status(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::thread thread_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
};

TEST_F(APIServerTest, RefusesOtherHostsAndOriginsBeforeDoingAnything) {
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
  EXPECT_EQ(Status(Post("/api/connect", "", origin)), "HTTP/1.1 200 OK");
  EXPECT_EQ(backend_->connects, 1);
  const std::string refused[] = {
      Post("/api/connect", "", "Origin: http://127.0.0.1:3000\r\n"),
      Post("/api/connect", "", "Origin: http://evil.example\r\n"),
      Post("/api/connect", "", origin + "Origin: http://evil.example\r\n"),
      Post("/api/connect", "", {}, "evil.example:" + std::to_string(port_)),
      Post("/api/ip", "", {}, "evil.example"),
  };
  for (const std::string& a : refused) {
    EXPECT_EQ(Status(a), "HTTP/1.1 403 Forbidden") << a;
    EXPECT_NE(a.find("application/json"), std::string::npos) << a;
  }
  EXPECT_EQ(backend_->connects, 1);
}

TEST_F(APIServerTest, AnswersAreJSONWithoutCORSAndOtherAPIPathsStayNotFound) {
  const std::string answers[] = {
      Post("/api/proxy/check", R"({"host":"alive.test","port":1,"type":"SOCKS4"})"),
      Post("/api/login", "{}"),
      Post("/api/connect", "", "Origin: http://127.0.0.1:9\r\n"),
      Exchange("OPTIONS /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nOrigin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n"
               "Connection: close\r\n\r\n"),
  };
  for (const std::string& a : answers) {
    EXPECT_EQ(a.find("Access-Control"), std::string::npos) << a;
    EXPECT_NE(a.find("Content-Type: application/json"), std::string::npos) << a;
  }
  EXPECT_TRUE(answers[0].ends_with("\r\n\r\n{\"alive\":true}")) << answers[0];
  EXPECT_EQ(Status(answers[1]), "HTTP/1.1 400 Bad Request");
  const std::string get =
      Exchange("GET /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(get), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(get.find("Allow: POST"), std::string::npos);
  for (std::string_view path : {"/api/ip", "/api/mail/send-code", "/api/login/"}) {
    const std::string a = Post(path, R"({"name":"n","email":"e","code":"c"})");
    EXPECT_EQ(Status(a), "HTTP/1.1 404 Not Found") << path;
    EXPECT_TRUE(a.ends_with("404 page not found\n")) << a;
  }
}

TEST_F(APIServerTest, BodiesAreReadUpTo64KiB) {
  // A whole audit of 64 entries padded with white space to exactly the limit is read and answered.
  std::string audit = "[";
  for (int i = 0; i < 64; ++i) audit += std::string(i ? "," : "") + R"({"host":"h","port":1})";
  audit += "]";
  const std::string padded = audit + std::string(kMaxAPIBody - audit.size(), ' ');
  EXPECT_EQ(Status(Post("/api/audit", padded)), "HTTP/1.1 200 OK");
  // One byte more: 413, by its declared length or by what arrives in chunks.
  EXPECT_EQ(Status(Post("/api/audit", padded + " ")), "HTTP/1.1 413 Payload Too Large");
  std::string chunked;
  for (size_t left = kMaxAPIBody + 1; left > 0;) {
    const size_t n = std::min<size_t>(left, 4000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + std::string(n, ' ') + "\r\n";
    left -= n;
  }
  chunked += "0\r\n\r\n";
  const std::string a =
      Exchange("POST /api/audit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
  EXPECT_EQ(Status(a), "HTTP/1.1 413 Payload Too Large");
  // A body cut short by the client's end gets an answer too, and the server closes.
  const std::string cut =
      Exchange("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nContent-Length: 50\r\n\r\n{\"user");
  EXPECT_EQ(Status(cut), "HTTP/1.1 400 Bad Request");
}

}  // namespace
}  // namespace veltrane::webui
