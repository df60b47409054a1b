/*
 * Tests the dashboard web API at three levels: pure helpers (text comparison, credential making,
 * sign-in throttling, the Host and Origin check, state JSON and stream pacing), then API::Handle
 * driven directly on a local io_context, then the whole server over loopback sockets. FakeBackend
 * stands in for the engine in both API fixtures, recording each request as a string and answering
 * from fixed rules keyed on the host "alive.test" or the node "alive". In APIServerTest the server
 * runs on its own thread, so the test reads FakeBackend fields under its mutex or through atomics.
 * StreamReader reads the /api/state event stream on a raw socket, with every read bounded by poll.
 */
#include "internal/webui/api.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/common/test_util.h"
#include "internal/webui/server.h"

namespace veltrane::webui {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Each case pairs two texts with whether they must compare equal; lengths that differ either way
// must be unequal, and the NUL case has the same six-byte length as "secret", so only byte content
// tells them apart.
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
  // Two calls in one run must already differ, so the values cannot be fixed or derived from
  // anything the two calls share.
  Credentials a = NewCredentials(), b = NewCredentials();
  EXPECT_NE(a.password, b.password);
  EXPECT_NE(a.username + a.password, b.username + b.password);
  for (const Credentials& c : {a, b}) {
    // Twelve characters starting with the six of "local-" leave six generated characters in each
    // user name.
    EXPECT_EQ(c.username.size(), 12u);
    EXPECT_TRUE(c.username.starts_with("local-"));
    // ASSERT stops this test on a wrong length, so the per-character loop below never reports a
    // flood of failures for a password of the wrong size.
    ASSERT_EQ(c.password.size(), 24u);
    // The cast to unsigned char is needed because std::isalnum is undefined for negative char
    // values other than EOF.
    for (char ch : c.password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;
  }
  const std::string token = RandomHex(32);
  // 32 bytes give 64 characters: two lowercase hex digits per byte, as the next check requires.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, RandomHex(32));
}

TEST(SignIn, TenFailuresWithinAMinuteLockOutWrongAttemptsOnly) {
  SignIn s({"user", "pass"});
  // Each attempt is given its own time, so the lock window is tested without the real clock.
  const auto t0 = SignIn::Clock::time_point() + 1h;
  EXPECT_EQ(s.Attempt("user", "pass", t0).outcome, SignIn::Outcome::kAccepted);
  // Ten wrong attempts at t0 to t0+9s fill the window, and each is still only refused.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s.Attempt("user", "wrong", t0 + i * 1s).outcome, SignIn::Outcome::kRefused) << i;
  }
  // Wrong attempts are turned away and do not count; the first one says the lock began.
  SignIn::Result r = s.Attempt("user", "wrong", t0 + 20s);
  EXPECT_EQ(r.outcome, SignIn::Outcome::kLocked);
  // 40 is the seconds until the first failure, made at t0, is a minute old: 60 − 20.
  EXPECT_EQ(r.retry_after_s, 40);
  EXPECT_TRUE(r.lock_began);
  // At t0+59.5s the t0 failure is still inside the minute, so the lock holds; lock_began is false
  // because this lock already began at t0+20s.
  r = s.Attempt("x", "pass", t0 + 59s + 500ms);
  EXPECT_EQ(r.outcome, SignIn::Outcome::kLocked);
  EXPECT_FALSE(r.lock_began);
  // Whoever fails on purpose, the owner's right credentials still get in.
  EXPECT_EQ(s.Attempt("user", "pass", t0 + 30s).outcome, SignIn::Outcome::kAccepted);
  // A minute after the first failure nine remain in the window: one more try is checked, and
  // a wrong one locks again, as a new lock, until the second failure is a minute old.
  EXPECT_EQ(s.Attempt("user", "wrong", t0 + 60s).outcome, SignIn::Outcome::kRefused);
  // The refused attempt just before brought the window back to ten (t0+1s to t0+9s plus t0+60s),
  // so the next wrong attempt at the same instant locks again.
  r = s.Attempt("user", "wrong", t0 + 60s);
  EXPECT_EQ(r.outcome, SignIn::Outcome::kLocked);
  EXPECT_TRUE(r.lock_began);
  // At t0+61s the failure from t0+1s is a minute old, nine remain, and the attempt is checked and
  // refused rather than locked.
  EXPECT_EQ(s.Attempt("user", "wrong", t0 + 61s).outcome, SignIn::Outcome::kRefused);
}

TEST(SignIn, FailuresSpreadOverMoreThanAMinuteNeverLock) {
  SignIn s({"user", "pass"});
  const auto t0 = SignIn::Clock::time_point() + 1h;
  for (int i = 0; i < 30; ++i) {
    // Failures 7 s apart put at most nine in any minute (for example 0 s to 56 s), one short of
    // the ten that lock, so every attempt is checked.
    EXPECT_EQ(s.Attempt("user", "nope", t0 + i * 7s).outcome, SignIn::Outcome::kRefused) << i;
  }
  // The last failure was at 203 s; the right credentials are accepted whatever the history.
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
    // 8080 is the dashboard's own port, against which the ports in Host and Origin are compared.
    EXPECT_EQ(FromDashboard(c.host, c.origin, 8080), c.allowed)
        << c.host << " " << c.origin.value_or("(none)");
  }
}

// A backend that records what it is asked and answers from a table.
class FakeBackend : public Backend {
 public:
  // Records "host:port" for every target in order and answers alive with 7 ms for alive.test, dead
  // with 2000 ms for any other host; the lock is held across the loop only, with no suspension
  // inside it.
  net::awaitable<std::vector<Health>> Audit(std::vector<ServerEntry> targets) override {
    std::vector<Health> out;
    std::lock_guard lock(mu_);
    for (const ServerEntry& t : targets) {
      audited.push_back(t.host + ":" + std::to_string(t.port));
      out.push_back({t.host == "alive.test", t.host == "alive.test" ? 7 : 2000});
    }
    co_return out;
  }
  // Records the target with the type as the API passed it, and the login joined as "user/pass", so
  // tests can see how the API normalised both.
  net::awaitable<Verdict> Check(ServerEntry target, std::string type, Login login) override {
    std::lock_guard lock(mu_);
    checked.push_back(target.host + ":" + std::to_string(target.port) + " " + type);
    logins.push_back(login.user + "/" + login.pass);
    if (target.host == "alive.test") co_return Verdict{true, ""};
    co_return Verdict{false, "connect: connection refused"};
  }
  // Node checks are recorded with a "node " prefix, which keeps them apart from address checks in
  // the same list.
  net::awaitable<Verdict> CheckNode(std::string node_id) override {
    std::lock_guard lock(mu_);
    checked.push_back("node " + node_id);
    if (node_id == "alive") co_return Verdict{true, ""};
    co_return Verdict{false, "Unknown node"};
  }
  // Connect and Disconnect only count; the counters are atomics because the server thread calls
  // them while the test thread reads them.
  void Connect() override { ++connects; }
  void Disconnect() override { ++disconnects; }
  void ConnectTo(const std::string& node_id) override {
    std::lock_guard lock(mu_);
    connected_to.push_back(node_id);
  }
  // Returns a copy of the table taken under the lock, so the caller's vector is unaffected by
  // later changes.
  std::vector<NodeInfo> Nodes() override {
    std::lock_guard lock(mu_);
    return nodes;
  }
  // The password "refused" makes the fake reject the node with an empty ID and a message;
  // otherwise the ID counts the adds recorded so far, so the first add after a clear is
  // "custom-1".
  Added AddNode(NewNode node) override {
    std::lock_guard lock(mu_);
    added.push_back(node.server.host + ":" + std::to_string(node.server.port) + " " + node.type +
                    " " + node.label + " " + node.login.user + "/" + node.login.pass);
    if (node.login.pass == "refused") return {"", "Invalid credentials: too long"};
    return {"custom-" + std::to_string(added.size()), ""};
  }
  // Records every request but reports success only for "n1", letting tests tell a found node from
  // an unknown one.
  bool HideNode(const std::string& node_id) override {
    std::lock_guard lock(mu_);
    hidden.push_back(node_id);
    return node_id == "n1";
  }
  // Counts each read and lets on_read mutate the state under the same lock before the copy is
  // returned, so a test can make every read look like a change.
  State GetState() override {
    std::lock_guard lock(mu_);
    ++reads;
    if (on_read) on_read(state);
    return state;
  }
  // Ends at a change of the version, which the test makes through Change, or at the deadline.
  net::awaitable<void> WaitForState(uint64_t seen,
                                    std::chrono::steady_clock::time_point deadline) override {
    // Polls the version every 5 ms until it differs from `seen`, returning at once if it already
    // does.
    net::steady_timer timer(co_await net::this_coro::executor);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (state.version != seen) co_return;
      }
      // Taking the minimum with the deadline keeps the last wait from running past it.
      timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + 5ms));
      co_await timer.async_wait(use_nothrow);
    }
  }
  // Changes the state as the engine would, counting a shown change when `shown`.
  void Change(const std::function<void(State&)>& change, bool shown = true) {
    std::lock_guard lock(mu_);
    change(state);
    if (shown) ++state.version;
  }

  // Guards every field below except the two atomic counters.
  std::mutex mu_;
  std::vector<std::string> audited, checked, logins, connected_to, added, hidden;
  std::vector<NodeInfo> nodes;
  State state;
  int reads = 0;
  std::function<void(State&)> on_read;  // runs at each read, under the lock
  std::atomic<int> connects{0}, disconnects{0};
};

class APITest : public ::testing::Test {
 protected:
  // Runs Handle to completion on ioc_; the method defaults to POST because most routes accept only
  // that.
  API::Reply Call(std::string_view path, std::string_view body, std::string_view method = "POST") {
    return test::RunTask(ioc_, api_.Handle(method, path, body));
  }
  static json::value Parsed(const API::Reply& r) { return json::parse(r.body); }

  net::io_context ioc_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::vector<std::string> lines_;
  // Members are initialized in declaration order, so ioc_, backend_ and lines_ already exist when
  // api_ is built with them; each logged line is kept in lines_.
  API api_{8080, backend_, {"local-abc123", "S3cretPassw0rd"}, [this](std::string_view line) {
             lines_.emplace_back(line);
           }};
};

TEST_F(APITest, RequestAccessHandsOutCredentialsThatSignIn) {
  // The credentials handed out are used to sign in below; whether they equal the ones the API was
  // built with is not assumed here.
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
  // A token is 64 characters, the length RandomHex(32) gives in the test above.
  EXPECT_EQ(token.size(), 64u);
  // A second sign-in with the same credentials must get a different token.
  EXPECT_NE(Parsed(Call("/api/login", login)).at("token").as_string(), token);

  // Only the last letter's case differs from the right password, so comparison is case-sensitive.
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
  // The 11th to 13th failures fall within the same minute, so all three are answered 429 with a
  // retry delay of at least one second.
  for (int i = 0; i < 3; ++i) {
    API::Reply r = Call("/api/login", R"({"username":"x","password":"y"})");
    EXPECT_EQ(r.status, http::status::too_many_requests);
    EXPECT_TRUE(Parsed(r).at("message").is_string());
    EXPECT_GE(Parsed(r).at("retryAfter").as_int64(), 1);
  }
  // The owner is never locked out.
  EXPECT_EQ(Call("/api/login", R"({"username":"local-abc123","password":"S3cretPassw0rd"})").status,
            http::status::ok);
  // Ten refusals, one line for the lock however long it is hammered, one acceptance.
  ASSERT_EQ(lines_.size(), 12u);
  // Indices 0 to 9 are the ten refusals, so the lock line is at 10 and the acceptance at 11; the
  // two later 429s add no line.
  EXPECT_TRUE(lines_[10].starts_with("[WEBUI] Dashboard sign-in refused: too many failures"))
      << lines_[10];
  EXPECT_EQ(lines_[11], "[WEBUI] Dashboard sign-in accepted");
}

TEST_F(APITest, BodiesThatAreNotTheJSONAskedForGet400WithAMessage) {
  struct Case {
    std::string_view path, body;
  };
  // Each body is bad in one way: broken or trailing syntax, a comment, the wrong top-level type, a
  // member of the wrong type or missing, bytes that are not UTF-8, an empty or null email, or
  // arrays nested 41 deep.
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
    // Even the rejected bodies get a JSON answer with a text message.
    EXPECT_TRUE(json::parse(r.body).at("message").is_string()) << c.body;
  }
  // None of them counted as a failed sign-in.
  EXPECT_EQ(Call("/api/login", R"({"username":"local-abc123","password":"S3cretPassw0rd"})").status,
            http::status::ok);
}

TEST_F(APITest, AuditAnswersInRequestOrderAndMalformedEntriesDead) {
  // Thirteen entries: only the first, second and last are well formed; the others have a port
  // outside 1 to 65535, a non-integer port, no host, an empty host or one with a NUL, or are not
  // objects.
  API::Reply r =
      Call("/api/audit",
           R"([{"host":"alive.test","port":443},{"host":"dead.test","port":80},)"
           R"({"host":"alive.test","port":0},{"host":"alive.test","port":65536},)"
           R"({"host":"alive.test","port":"80"},{"host":"alive.test","port":80.5},)"
           R"({"port":80},{"host":"","port":80},{"host":"alive\u0000.test","port":80},)"
           R"(7,null,{"host":"alive.test","port":null},{"host":"alive.test","port":65535}])");
  ASSERT_EQ(r.status, http::status::ok) << r.body;
  // Malformed entries keep their place in the answer as dead with latency 0, so the reply has one
  // entry per request entry in request order.
  EXPECT_EQ(
      r.body,
      R"([{"alive":true,"latency":7},{"alive":false,"latency":2000},)"
      R"({"alive":false,"latency":0},{"alive":false,"latency":0},{"alive":false,"latency":0},)"
      R"({"alive":false,"latency":0},{"alive":false,"latency":0},{"alive":false,"latency":0},)"
      R"({"alive":false,"latency":0},{"alive":false,"latency":0},{"alive":false,"latency":0},)"
      R"({"alive":false,"latency":0},{"alive":true,"latency":7}])");
  // Only the three well-formed entries reach the backend, so invalid ones are answered without
  // being probed.
  EXPECT_EQ(backend_->audited,
            (std::vector<std::string>{"alive.test:443", "dead.test:80", "alive.test:65535"}));
}

TEST_F(APITest, AuditTakesAtMost64Entries) {
  auto entries = [](int n) {
    std::string body = "[";
    // Joins n identical entries with commas; the first one gets no leading comma.
    for (int i = 0; i < n; ++i) body += std::string(i ? "," : "") + R"({"host":"h","port":1})";
    return body + "]";
  };
  API::Reply ok = Call("/api/audit", entries(64));
  EXPECT_EQ(ok.status, http::status::ok);
  EXPECT_EQ(json::parse(ok.body).as_array().size(), 64u);
  EXPECT_EQ(Call("/api/audit", entries(65)).status, http::status::bad_request);
  EXPECT_EQ(Call("/api/audit", "[]").body, "[]");
  // All 64 come from the first call: the 65-entry body is refused as a whole and the empty array
  // asks for nothing.
  EXPECT_EQ(backend_->audited.size(), 64u);
}

TEST_F(APITest, CheckAnswersEveryInvalidInputAsNotAliveWithAReason) {
  struct Case {
    std::string_view body, answer;
  };
  // Invalid input is still answered 200 with alive false and a reason; the type is matched without
  // regard to case, as "https" shows.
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
  // Only the three valid checks reach the backend, with the type upper-cased ("https" arrives as
  // "HTTPS").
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
  // A missing or null member reaches the backend as an empty string, and colons, spaces and NUL
  // pass through unchanged; a number, array or boolean fails with Invalid credentials.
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
    // Cleared for each case, so each expectation sees only its own login.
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
  // Connect ignores a body that is not JSON and still connects, so this counts as the second
  // Connect.
  EXPECT_EQ(Call("/api/connect", "not even json").status, http::status::ok);
  EXPECT_EQ(Call("/api/disconnect", "").status, http::status::ok);
  EXPECT_EQ(backend_->connects, 2);
  EXPECT_EQ(backend_->disconnects, 1);
  for (std::string_view method : {"GET", "PUT", "OPTIONS", "DELETE"}) {
    EXPECT_EQ(Call("/api/connect", "", method).status, http::status::method_not_allowed) << method;
  }
  EXPECT_EQ(backend_->connects, 2);
}

TEST_F(APITest, ConnectNamesANodeWithAStringNodeID) {
  struct Case {
    std::string_view body;
    std::string node;  // the node connected to, "" for a connect without one
  };
  const Case kCases[] = {
      {R"({"node_id":"n1"})", "n1"},
      {R"({"node_id":"n\u00e9","other":1})", "n\xc3\xa9"},
      {R"({"node_id":""})", ""},
      {R"({"node_id":7})", ""},
      {R"({"node_id":null})", ""},
      {R"(["n1"])", ""},
      {"{", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    backend_->connected_to.clear();
    // The count before the call lets each case check that exactly one plain Connect happened, or
    // none when a node was named.
    const int connects = backend_->connects;
    API::Reply r = Call("/api/connect", c.body);
    EXPECT_EQ(r.status, http::status::ok) << c.body;
    EXPECT_EQ(r.body, R"({"status":"connected","success":true})") << c.body;
    if (c.node.empty()) {
      EXPECT_TRUE(backend_->connected_to.empty()) << c.body;
      EXPECT_EQ(backend_->connects, connects + 1) << c.body;
    } else {
      EXPECT_EQ(backend_->connected_to, std::vector<std::string>{c.node}) << c.body;
      EXPECT_EQ(backend_->connects, connects) << c.body;
    }
  }
}

TEST_F(APITest, CheckTakesANodeIDInsteadOfAnAddress) {
  struct Case {
    std::string_view body, answer;
  };
  const Case kCases[] = {
      {R"({"node_id":"alive"})", R"({"alive":true})"},
      // The node wins over an address given beside it.
      {R"({"node_id":"gone","host":"alive.test","port":1080,"type":"SOCKS5"})",
       R"({"alive":false,"reason":"Unknown node"})"},
      {R"({"node_id":7})", R"({"alive":false,"reason":"Invalid node"})"},
      {R"({"node_id":""})", R"({"alive":false,"reason":"Invalid node"})"},
      // null is no node: the address is checked.
      {R"({"node_id":null,"host":"alive.test","port":1080,"type":"SOCKS5"})", R"({"alive":true})"},
  };
  for (const Case& c : kCases) {
    API::Reply r = Call("/api/proxy/check", c.body);
    EXPECT_EQ(r.status, http::status::ok) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // "node gone" is recorded and the address beside it is not, while the ID 7 and the empty ID
  // never reach the backend.
  EXPECT_EQ(backend_->checked,
            (std::vector<std::string>{"node alive", "node gone", "alive.test:1080 SOCKS5"}));
}

TEST_F(APITest, NodesAndStateAreGETRoutes) {
  backend_->nodes = {{.id = "n1",
                      .label = "EU <West>",
                      .host = "h",
                      .port = 1080,
                      .type = "SOCKS5",
                      .alive = true,
                      .latency_ms = 12,
                      .failures = 0,
                      .credentials = true}};
  API::Reply nodes = Call("/api/nodes", "", "GET");
  EXPECT_EQ(nodes.status, http::status::ok);
  EXPECT_EQ(nodes.body,
            R"([{"alive":true,"credentials":true,"failures":0,"host":"h","id":"n1",)"
            R"("label":"EU \u003cWest\u003e","latency":12,"port":1080,"type":"SOCKS5"}])");
  EXPECT_EQ(Call("/api/state", "", "GET").body, StateJSON(backend_->state));
  for (std::string_view path : {"/api/nodes", "/api/state"}) {
    for (std::string_view method : {"POST", "PUT", "HEAD"}) {
      // HEAD is refused as well, not answered like GET.
      EXPECT_EQ(Call(path, "", method).status, http::status::method_not_allowed) << path << method;
    }
  }
}

TEST_F(APITest, AddNodeValidatesAsTheControlAPIAndRemoveNodeNamesOne) {
  struct Case {
    std::string_view body;
    http::status status;
    std::string_view answer;  // the body, or the node as the backend got it for a 200
  };
  // A lower-case type is upper-cased, a missing or null user becomes empty, and the expected 200
  // strings show the port, type, label and login as the backend got them.
  const Case kCases[] = {
      {R"({"host":"h.test","port":1081,"type":"socks5","label":"Lab","user":"u","pass":"p"})",
       http::status::ok, "h.test:1081 SOCKS5 Lab u/p"},
      // Port 0 or none is 1080, no type SOCKS5, no or an empty label the host.
      {R"({"host":"h.test","port":0,"label":""})", http::status::ok, "h.test:1080 SOCKS5 h.test /"},
      {R"({"host":"h.test","type":"HTTPS","user":null})", http::status::ok,
       "h.test:1080 HTTPS h.test /"},
      {R"({"host":"","port":1})", http::status::bad_request, R"({"message":"Invalid host."})"},
      {R"({"host":"a b","port":1})", http::status::bad_request, R"({"message":"Invalid host."})"},
      {R"({"port":1})", http::status::bad_request, R"({"message":"Invalid host."})"},
      {R"({"host":"h","port":65536})", http::status::bad_request, R"({"message":"Invalid port."})"},
      {R"({"host":"h","port":"80"})", http::status::bad_request, R"({"message":"Invalid port."})"},
      {R"({"host":"h","type":"FTP"})", http::status::bad_request,
       R"({"message":"Unknown proxy type."})"},
      {R"({"host":"h","label":7})", http::status::bad_request, R"({"message":"Invalid label."})"},
      {R"({"host":"h","user":1})", http::status::bad_request,
       R"({"message":"Invalid credentials."})"},
      {R"({"host":"h","pass":"refused"})", http::status::bad_request,
       R"({"message":"Invalid credentials: too long"})"},
      {"[]", http::status::bad_request,
       R"({"message":"Expected {\"host\", \"port\", \"type\", \"label\"}."})"},
  };
  for (const Case& c : kCases) {
    backend_->added.clear();
    API::Reply r = Call("/api/nodes/add", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == http::status::ok) {
      // The ID is custom-1 each time because `added` is cleared before every case.
      EXPECT_EQ(r.body, R"({"id":"custom-1","success":true})") << c.body;
      EXPECT_EQ(backend_->added, std::vector<std::string>{std::string(c.answer)}) << c.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.body;
      // Only credentials the backend judges reach it.
      EXPECT_EQ(backend_->added.size(), c.body.find("refused") != std::string::npos ? 1u : 0u)
          << c.body;
    }
  }

  EXPECT_EQ(Call("/api/nodes/remove", R"({"node_id":"n1"})").body, R"({"success":true})");
  // An unknown node is 404: HideNode was asked and answered false.
  EXPECT_EQ(Call("/api/nodes/remove", R"({"node_id":"n2"})").status, http::status::not_found);
  for (std::string_view body : {R"({"node_id":""})", R"({"node_id":1})", "{", ""}) {
    EXPECT_EQ(Call("/api/nodes/remove", body).status, http::status::bad_request) << body;
  }
  // Only n1 and n2 were passed on, so none of the malformed remove bodies reached HideNode.
  EXPECT_EQ(backend_->hidden, (std::vector<std::string>{"n1", "n2"}));
  for (std::string_view path : {"/api/nodes/add", "/api/nodes/remove"}) {
    EXPECT_EQ(Call(path, "", "GET").status, http::status::method_not_allowed) << path;
  }
}

// A node with its ID and nothing else.
Backend::NodeInfo NodeNamed(std::string id) {
  Backend::NodeInfo n;
  n.id = std::move(id);
  return n;
}

TEST(StateJSON, WritesEveryFieldInKeyOrder) {
  Backend::State s;
  // A default state writes every field, with node null when there is none.
  EXPECT_EQ(StateJSON(s),
            R"({"bytesDown":0,"bytesUp":0,"connected":false,"lockdown":false,"node":null,)"
            R"("routed":false,"tunnels":0})");
  s.routed = s.connected = s.lockdown = true;
  s.tunnels = 3;
  // 1 << 40 is 1099511627776, as written below.
  s.bytes_up = 1ull << 40;
  // The largest uint64_t must be written with all its digits, which a double could not hold.
  s.bytes_down = 18446744073709551615ull;
  s.node = Backend::NodeInfo{.id = "n1",
                             .label = "Custom: a&b",
                             .host = "::1",
                             .port = 1080,
                             .type = "HTTPS",
                             .alive = false,
                             .latency_ms = 40,
                             .failures = 2,
                             .credentials = true};
  // A node never checked has no time; failures and credentials are the list's, not the state's.
  EXPECT_EQ(StateJSON(s),
            R"({"bytesDown":18446744073709551615,"bytesUp":1099511627776,"connected":true,)"
            R"("lockdown":true,"node":{"alive":false,"checkedAt":null,"host":"::1","id":"n1",)"
            R"("label":"Custom: a\u0026b","latency":40,"port":1080,"type":"HTTPS"},)"
            R"("routed":true,"tunnels":3})");
  s.node->checked_at_ms = 1700000000123;
  // Once set, checkedAt is written as the integer milliseconds instead of null.
  EXPECT_NE(StateJSON(s).find(R"("checkedAt":1700000000123,)"), std::string::npos);
}

// The pace of one stream over a timeline: shown changes go at once, traffic changes at most once
// per coalescing interval, a comment when nothing was written for the keep-alive interval.
TEST(StatePacer, ShownChangesAtOnceTrafficCoalescedAndKeepAlive) {
  using W = StatePacer::Write;
  // With the default limits this test expects a 1 s coalescing interval and a 15 s keep-alive
  // interval.
  const StreamLimits limits;
  const auto t0 = StatePacer::Clock::time_point() + 1h;
  StatePacer pacer(limits);
  Backend::State s;
  EXPECT_EQ(pacer.Next(s, t0), W::kEvent);  // the first, at once
  EXPECT_EQ(pacer.Next(s, t0 + 100ms), W::kNothing);
  // With nothing pending, the next look is one coalescing interval after now: 100 ms + 1 s.
  EXPECT_EQ(pacer.WakeAt(t0 + 100ms), t0 + 1100ms);  // looks again for the traffic

  s.bytes_up = 10;
  EXPECT_EQ(pacer.Next(s, t0 + 200ms), W::kNothing);  // too soon after the last event
  // With traffic pending, the wake is the last event at t0 plus the interval, not 1 s after now.
  EXPECT_EQ(pacer.WakeAt(t0 + 200ms), t0 + 1s);       // when its interval ends
  s.tunnels = 1;
  EXPECT_EQ(pacer.Next(s, t0 + 999ms), W::kNothing);
  // The boundary is inclusive: exactly 1 s after the last event the pending traffic goes out.
  EXPECT_EQ(pacer.Next(s, t0 + 1s), W::kEvent);  // both changes in one event
  EXPECT_EQ(pacer.Next(s, t0 + 1500ms), W::kNothing);

  // Each shown change goes at once, however soon after the last event.
  const std::function<void(Backend::State&)> kShown[] = {
      [](Backend::State& x) { x.connected = true; },
      [](Backend::State& x) { x.routed = true; },
      [](Backend::State& x) { x.lockdown = true; },
      [](Backend::State& x) { x.node = NodeNamed("n1"); },
      [](Backend::State& x) { x.node->alive = true; },
      [](Backend::State& x) { x.node->checked_at_ms = 5; },
      [](Backend::State& x) { x.node->latency_ms = 5; },
      [](Backend::State& x) { x.node.reset(); },
  };
  auto at = t0 + 1600ms;
  for (size_t i = 0; i < std::size(kShown); ++i) {
    kShown[i](s);
    s.bytes_down += 1;  // traffic that changed meanwhile goes with it
    EXPECT_EQ(pacer.Next(s, at), W::kEvent) << i;
    // Asked again at the same instant, nothing is written, since the state just sent has not
    // changed.
    EXPECT_EQ(pacer.Next(s, at), W::kNothing) << i;
    at += 1ms;
  }
  // A version that moved without a shown change is no event.
  ++s.version;
  EXPECT_EQ(pacer.Next(s, at), W::kNothing);

  // Quiet: a comment once nothing was written for the keep-alive interval, then again after it.
  const auto last = at - 1ms;
  // The keep-alive wake is 15 s after the last write, whatever time the question is asked.
  EXPECT_EQ(pacer.WakeAt(last + 14500ms), last + 15s);
  EXPECT_EQ(pacer.Next(s, last + 15s - 1ms), W::kNothing);
  EXPECT_EQ(pacer.Next(s, last + 15s), W::kComment);
  EXPECT_EQ(pacer.Next(s, last + 29s), W::kNothing);
  // The second comment is 15 s after the first, since a comment also counts as a write.
  EXPECT_EQ(pacer.Next(s, last + 30s), W::kComment);
  // An event written counts as a write: the next comment is 15 s after it.
  s.bytes_up += 1;
  EXPECT_EQ(pacer.Next(s, last + 31s), W::kEvent);
  EXPECT_EQ(pacer.Next(s, last + 45s), W::kNothing);
  // 46 s is 15 s after the event at 31 s.
  EXPECT_EQ(pacer.Next(s, last + 46s), W::kComment);
}

// ---- Over the wire: the dashboard server with the API on a kernel-chosen port. ----

class APIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binding loopback port 0 lets the kernel pick a free port, which is read back before the API
    // is built because the API checks Host and Origin against it.
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // limits_ is read here, after any derived fixture's constructor, so SlowReaderTest's changed
    // limits reach the API.
    api_ = std::make_shared<API>(port_, backend_, Credentials{"u", "p"}, Logger{}, limits_);
    auto api = api_;
    FileTree root(std::vector<File>{{"index.html", "<p>dashboard</p>"}});
    // The listener is spawned detached on ioc_, with its own copy of the shared API pointer, and
    // runs on thread_ until TearDown stops the context.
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
    // A separate io_context keeps the client's waits apart from the server thread's context.
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::address_v4::loopback(), port_});
    net::write(s, net::buffer(request));
    // Shutting down the send side signals the end of the request, so a server waiting for more
    // body sees the end.
    s.shutdown(tcp::socket::shutdown_send);
    std::string out;
    net::steady_timer limit(io, 5s);
    // The timer closes the socket after 5 s, which ends the read chain below with an error.
    limit.async_wait([&](error_code ec) {
      if (!ec) s.close();
    });
    std::array<char, 4096> buf;
    std::function<void()> read = [&] {
      s.async_read_some(net::buffer(buf), [&](error_code ec, size_t n) {
        // Bytes are appended before the error is checked, so data that arrives with a failing read
        // is kept.
        out.append(buf.data(), n);
        if (ec) {
          // Cancelling the timer leaves no pending work, so io.run returns.
          limit.cancel();
          return;
        }
        // Each completed read starts the next through the std::function captured by reference,
        // until an error ends the chain.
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
    // Extra headers go after Content-Type and before Content-Length, so a test can add Origin
    // lines or repeat them.
    return Exchange("POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                    std::string(extra) + "Content-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body));
  }
  static std::string Status(const std::string& answer) {
    // The status line is everything before the first CRLF.
    return answer.substr(0, answer.find("\r\n"));
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::thread thread_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  StreamLimits limits_;
  std::shared_ptr<API> api_;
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
  // The refused requests never reached Connect.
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
  // The 405 answer names the one allowed method.
  EXPECT_NE(get.find("Allow: POST"), std::string::npos);
  // API paths with no route, including a trailing slash on a real one, get the plain-text 404.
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
  // The padding brings the body to exactly kMaxAPIBody bytes; white space after the JSON is
  // accepted.
  const std::string padded = audit + std::string(kMaxAPIBody - audit.size(), ' ');
  EXPECT_EQ(Status(Post("/api/audit", padded)), "HTTP/1.1 200 OK");
  // One byte more: 413, by its declared length or by what arrives in chunks.
  EXPECT_EQ(Status(Post("/api/audit", padded + " ")), "HTTP/1.1 413 Payload Too Large");
  std::string chunked;
  // Chunks of at most 4000 bytes, with hexadecimal sizes, add up to kMaxAPIBody + 1, so no
  // Content-Length announces the excess.
  for (size_t left = kMaxAPIBody + 1; left > 0;) {
    const size_t n = std::min<size_t>(left, 4000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + std::string(n, ' ') + "\r\n";
    left -= n;
  }
  // The zero-length chunk and empty trailer end the chunked body.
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

// ---- The state stream over the wire. ----

// A reader of /api/state on a blocking socket; every read has a time-out.
class StreamReader {
 public:
  StreamReader(uint16_t port, std::string host = {}) {
    // A blocking socket, so each read waits in poll in Read rather than in an event loop.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    const std::string request =
        "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/event-stream\r\n\r\n";
    // MSG_NOSIGNAL stops a send on a closed connection from raising SIGPIPE.
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~StreamReader() { ::close(fd_); }
  // Copying is deleted because the object owns fd_ and closes it in its destructor.
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // What arrives up to and including the next `end`, or "" when the stream closed or `timeout`
  // passed first.
  std::string Until(std::string_view end, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The found part is returned and erased from got_, while bytes after it stay buffered for
      // the next call.
      if (size_t at = got_.find(end); at != std::string::npos) {
        std::string out = got_.substr(0, at + end.size());
        got_.erase(0, at + end.size());
        return out;
      }
      if (!Read(deadline)) return "";
    }
  }
  std::string Head() {
    head_read_ = true;
    return Until("\r\n\r\n");
  }
  // The data of the next state event, parsed (the head read first if it was not); null when none
  // came.
  json::value Event(std::chrono::milliseconds timeout = 5s) {
    // Reads the response head first if it was not read, so event blocks are not mixed up with
    // headers.
    if (!head_read_ && Head().empty()) return nullptr;
    for (;;) {
      const std::string block = Until("\n\n", timeout);
      if (block.empty()) return nullptr;
      if (block.starts_with(":")) continue;  // a comment
      EXPECT_TRUE(block.starts_with("event: state\ndata: ")) << block;
      // The data starts six characters after "data: "; the trailing blank line is whitespace that
      // json::parse accepts.
      return json::parse(block.substr(block.find("data: ") + 6));
    }
  }
  // True when the server ended the stream within `timeout`; what came before the end is dropped.
  bool Closed(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Read(deadline)) got_.clear();
    return ended_;
  }
  int fd() const { return fd_; }

 private:
  // Reads once, waiting until `deadline`; false at the end of the stream or the deadline.
  bool Read(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A deadline already passed, a poll time-out or a poll error returns false without marking the
    // stream as ended.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // recv returning 0 is the peer's close; a negative result is treated as the end too.
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string got_;
  bool head_read_ = false;
  bool ended_ = false;
};

// Waits up to 10 s for `done`.
bool Eventually(const std::function<bool()>& done) {
  // 1000 tries of 10 ms give the 10 s, with one last check after the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST_F(APIServerTest, StateStreamSendsTheStateAtOnceAndEachChange) {
  StreamReader r(port_);
  const std::string head = r.Head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos) << head;
  // No Content-Length, since the stream stays open for as many events as come.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(head.find("Access-Control"), std::string::npos) << head;
  // The first event is sent without any change and equals the JSON of a default state.
  EXPECT_EQ(r.Event(), json::parse(StateJSON({})));

  // A shown change bumps the version, which wakes the stream's WaitForState.
  backend_->Change([](Backend::State& s) {
    s.connected = true;
    s.node = NodeNamed("n1");
    s.node->host = "h";
    s.node->port = 1;
  });
  json::value changed = r.Event();
  ASSERT_TRUE(changed.is_object());
  EXPECT_EQ(changed.at("connected"), true);
  EXPECT_EQ(changed.at("node").at("id"), "n1");

  // Traffic alone is not signalled: the stream finds it by looking.
  backend_->Change(
      [](Backend::State& s) {
        s.tunnels = 2;
        s.bytes_up = 1234;
      },
      false);
  json::value traffic = r.Event();
  ASSERT_TRUE(traffic.is_object());
  EXPECT_EQ(traffic.at("tunnels"), 2);
  EXPECT_EQ(traffic.at("bytesUp"), 1234);
  EXPECT_EQ(traffic.at("connected"), true);
  // The one reader here is the only open stream.
  EXPECT_EQ(api_->OpenStreams(), 1u);
}

TEST_F(APIServerTest, StateStreamKeepsTheAPIRules) {
  const std::string port = std::to_string(port_);
  // Another site's page, a name rebound to loopback, and other methods.
  StreamReader other_site(port_, "evil.example:" + port);
  // Another site's Host gets 403 even on the stream route.
  EXPECT_TRUE(other_site.Head().starts_with("HTTP/1.1 403 Forbidden\r\n"));
  const std::string post = Post("/api/state", "");
  EXPECT_EQ(Status(post), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(post.find("Allow: GET\r\n"), std::string::npos) << post;
  const std::string cross = Exchange("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                     "\r\nOrigin: http://evil.example\r\n\r\n");
  EXPECT_EQ(Status(cross), "HTTP/1.1 403 Forbidden");
  // None of the refused requests left a stream open.
  EXPECT_EQ(api_->OpenStreams(), 0u);
}

TEST_F(APIServerTest, TheOldestStreamGivesWayPastThirtyTwo) {
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < 32; ++i) {
    readers.push_back(std::make_unique<StreamReader>(port_));
    // Each reader receives its first event before the next connects, so the open order is known.
    ASSERT_TRUE(readers.back()->Event().is_object()) << i;
  }
  EXPECT_EQ(api_->OpenStreams(), 32u);
  StreamReader newest(port_);
  ASSERT_TRUE(newest.Event().is_object());
  // The 33rd stream pushes out the first-opened one, which the server then closes.
  EXPECT_TRUE(readers[0]->Closed());
  // The count drops back to 32 only after the old stream ends on the server thread, hence the
  // wait.
  EXPECT_TRUE(Eventually([&] { return api_->OpenStreams() == 32; }));
  // The others, the newest among them, still hear of changes.
  backend_->Change([](Backend::State& s) { s.lockdown = true; });
  // Starts at 1 because readers[0] was closed.
  for (size_t i = 1; i < readers.size(); ++i) {
    EXPECT_EQ(readers[i]->Event().at("lockdown"), true) << i;
  }
  EXPECT_EQ(newest.Event().at("lockdown"), true);

  // A reader that leaves frees its place at once, without waiting for a write.
  readers.clear();
  EXPECT_TRUE(Eventually([&] { return api_->OpenStreams() == 1; }));
}

// A reader that stops reading: the stream fills what the sockets can hold, then its next write
// times out and it is closed, holding nothing more meanwhile.
class SlowReaderTest : public APIServerTest {
 protected:
  SlowReaderTest() {
    // Set in the constructor, which runs before SetUp builds the API with limits_.
    limits_.write_timeout = 300ms;
    limits_.coalesce = 50ms;  // reads the state again soon: each read is a change here
  }
};

TEST_F(SlowReaderTest, AReaderThatStopsReadingIsClosed) {
  // Every read of the state is a change: events of 64 KiB, as fast as they can be written.
  const std::string big(64 * 1024, 'x');
  // Each read bumps the version and carries a fresh 64 KiB label, so every look finds a shown
  // change to write.
  backend_->on_read = [&big](Backend::State& s) {
    s.node = NodeNamed(std::to_string(s.version));
    s.node->label = big;
    ++s.version;
  };
  StreamReader r(port_);
  // Shrinking the receive buffer, set after connecting, lets the unread backlog fill sooner.
  int buffer = 4096;
  ::setsockopt(r.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ASSERT_TRUE(r.Head().starts_with("HTTP/1.1 200 OK"));
  // With nothing read, a write waits past the 300 ms time-out and the server closes the stream.
  EXPECT_TRUE(Eventually([&] { return api_->OpenStreams() == 0; }));
  // No more reads of the state once it is closed.
  int reads;
  {
    std::lock_guard lock(backend_->mu_);
    // The read count is taken under the lock, since the server thread updates it.
    reads = backend_->reads;
  }
  // Two hundred milliseconds without new reads shows the closed stream stopped looking at the
  // state.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(backend_->mu_);
    EXPECT_EQ(backend_->reads, reads);
    // What it wrote is bounded by the two sockets' buffers, not by how long it ran.
    EXPECT_LT(static_cast<size_t>(reads) * big.size(), 64u << 20);
  }
  // The client sees the end of the stream once the buffered events are drained.
  EXPECT_TRUE(r.Closed());
}

}  // namespace
}  // namespace veltrane::webui
