// Route mode against real upstream nodes in the test's namespace: every tunnel goes through the
// active node (each node dials out from an address of its own, which the destination sees), names
// reach the node unresolved, an HTTPS node's certificate is checked, a dead node fails closed, and
// destinations on this machine are dialled directly. The nodes listen on loopback; the
// destinations live on the far side of a veth pair, since a loopback destination never goes
// through a node.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/far_side.h"
#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;
using namespace std::string_literals;

// The far side, set up once for the whole test program: the destinations live there.
FarSide& Far() {
  static FarSide far;
  return far;
}
constexpr char kFar[] = "10.203.0.2";   // the far-side destinations' address
constexpr char kNear[] = "10.203.0.1";  // this side's address: a direct dial comes from it
const std::string kFarBytes = "\x0a\xcb\x00\x02"s;  // kFar in a SOCKS request

std::string HTTPAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The destination, on `address` (on the far side unless it is a loopback address): answers each
// request with the address the connection came from.
struct Destination {
  explicit Destination(const std::string& address = kFar) {
    auto serve = [this](int fd) {
      ++hits;
      RecvHead(fd);
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      SendAll(fd, HTTPAnswer(ip));
    };
    if (address.starts_with("127.")) {
      server = std::make_unique<Server>(serve, address);
    } else {
      EXPECT_TRUE(Far().ok());
      Far().Run([&] { server = std::make_unique<Server>(serve, address); });
    }
  }
  uint16_t port() const { return server->port(); }
  std::string url() const {
    return "http://" + std::string(kFar) + ":" + std::to_string(port()) + "/";
  }

  std::atomic<int> hits{0};
  std::unique_ptr<Server> server;
};

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string TempDir() {
  char tmpl[] = "/tmp/vt-route-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0777);
  return dir;
}

struct NodeEntry {
  std::string id, host;
  int port;
  std::string type;
  std::string more = {};  // further members of the node's object, each behind a comma
};

// The engine in route mode, with `args` after --route, and `nodes` as its node file.
std::unique_ptr<Engine> RoutedEngine(const std::vector<NodeEntry>& nodes,
                                     std::vector<std::string> env = {},
                                     const std::vector<std::string>& args = {}) {
  std::string dir = TempDir();
  fs::create_directory(dir + "/configs");
  std::string json = "[";
  for (const NodeEntry& n : nodes) {
    if (json.size() > 1) json += ",";
    json += R"({"ID":")" + n.id + R"(","Host":")" + n.host + R"(","Port":)" +
            std::to_string(n.port) + R"(,"Type":")" + n.type + R"(","Region":"R")" + n.more + "}";
  }
  WriteFile(dir + "/configs/nodes.json", json + "]");
  std::vector<std::string> all = {"--route"};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<Engine>(
      Engine::Options{.workdir = dir, .args = std::move(all), .env = std::move(env)});
}

void ConnectTo(const std::string& id) { ControlAPI("/connect", R"({"node_id":")" + id + R"("})"); }

// curl through the engine with one of its proxy flags; the body it fetched, or "" on failure.
std::string Fetch(const std::string& flag, const std::string& url) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
  if (flag == "http") {
    argv.insert(argv.end(), {"-p", "-x", "http://127.0.0.1:1080"});
  } else {
    argv.insert(argv.end(), {flag, "127.0.0.1:1080"});
  }
  argv.push_back(url);
  CommandResult r = RunCommand(argv, seconds(20));
  return r.status == 0 ? r.out : "";
}

const char* const kClients[] = {"--socks5", "--socks4", "http"};

// Waits until no kill-switch lockdown holds the namespace's IPv4 OUTPUT chain (its check comes
// every 5 s); false after two check periods.
bool FirewallOpens() {
  for (int i = 0; i < 120; ++i) {
    if (RunCommand({"iptables", "-S", "OUTPUT"}, seconds(10)).out.starts_with("-P OUTPUT ACCEPT")) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

// A CONNECT to the far side's port `port` in each client protocol, with the answer it gets when its
// outbound side cannot be opened (SOCKS5 answers `socks5_code`).
struct Attempt {
  std::string client, request, refusal;
};
std::vector<Attempt> Attempts(uint16_t port, char socks5_code = 0x04) {
  const std::string p = PortBytes(port);
  return {
      {"SOCKS5", "\x05\x01\x00\x05\x01\x00\x01"s + kFarBytes + p,
       "\x05\x00\x05"s + socks5_code + "\x00\x01\0\0\0\0\0\0"s},
      {"SOCKS4", "\x04\x01"s + p + kFarBytes + "\0"s, "\0\x5b\0\0\0\0\0\0"s},
      {"HTTP", "CONNECT " + std::string(kFar) + ":" + std::to_string(port) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n\r\n"},
  };
}

// A connection to the engine that has sent `a`'s request.
int Send(const Attempt& a) {
  int fd = Connect(1080);
  SendAll(fd, a.request);
  return fd;
}

// Expects `a`'s refusal on `fd`, then the end of the connection; closes `fd`.
void ExpectRefusal(int fd, const Attempt& a, const std::string& context = "") {
  bool closed = false;
  EXPECT_EQ(RecvAll(fd, seconds(8), &closed), a.refusal) << a.client << " " << context;
  EXPECT_TRUE(closed) << a.client << " " << context;
  Close(fd);
}

// Sends `a`'s request to the engine and expects its refusal, then the end of the connection.
void ExpectRefused(const Attempt& a, const std::string& context = "") {
  ExpectRefusal(Send(a), a, context);
}

TEST(Route, TunnelsGoThroughEachRealNode) {
  Destination dest;
  const std::string url = dest.url();
  const std::string far_dest = kFar + (":" + std::to_string(dest.port()));
  std::string dir = TempDir();
  Daemon microsocks, dante, tinyproxy;
  microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", "1081", "-b", "10.203.0.11"});
  WriteFile(dir + "/dante.conf",
            "logoutput: " + dir +
                "/dante.log\ninternal: 127.0.0.1 port = 1082\n"
                "external: 10.203.0.12\nsocksmethod: none\nclientmethod: none\n"
                "user.privileged: root\nuser.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 10.203.0.0/24 command: connect }\n");
  dante.Start({"danted", "-f", dir + "/dante.conf", "-p", dir + "/dante.pid"});
  WriteFile(dir + "/tinyproxy.conf",
            "User nobody\nGroup nogroup\nPort 8888\nListen 127.0.0.1\nBind 10.203.0.13\n"
            "Allow 127.0.0.1\nLogLevel Error\nDisableViaHeader Yes\n");
  tinyproxy.Start({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
  ASSERT_TRUE(WaitListening(1081) && WaitListening(1082) && WaitListening(8888));

  auto engine = RoutedEngine({{"mic", "127.0.0.1", 1081, "socks5"},
                              {"dan", "127.0.0.1", 1082, "SOCKS4"},
                              {"tiny", "127.0.0.1", 8888, "Http"}});
  // Disconnected: tunnels are dialled directly, as without the option.
  for (const char* client : kClients) EXPECT_EQ(Fetch(client, url), kNear) << client;

  struct Case {
    std::string node, source;
  };
  for (const Case& c :
       {Case{"mic", "10.203.0.11"}, Case{"dan", "10.203.0.12"}, Case{"tiny", "10.203.0.13"}}) {
    ConnectTo(c.node);
    for (const char* client : kClients) {
      EXPECT_EQ(Fetch(client, url), c.source) << c.node << " " << client;
    }
    EXPECT_TRUE(engine->WaitForLine("[ROUTE] " + far_dest + " via " + c.node)) << c.node;
  }

  // The node stops while connected: each protocol gets its failure answer, nothing goes direct.
  ConnectTo("mic");
  microsocks.Stop();
  const int before = dest.hits;
  for (const Attempt& a : Attempts(dest.port())) ExpectRefused(a);
  EXPECT_EQ(dest.hits, before);
  EXPECT_TRUE(engine->WaitForLine("Dial failed " + far_dest + ": via mic: connect: "));

  // A connect that named no node of the registry leaves nothing to route through.
  ConnectTo("no-such-node");
  EXPECT_EQ(Fetch("--socks5", url), "");
  EXPECT_EQ(dest.hits, before);
  // Disconnected: direct again, once the kill switch has undone the lockdown the dead node left.
  ControlAPI("/disconnect");
  EXPECT_TRUE(FirewallOpens());
  EXPECT_EQ(Fetch("--socks5", url), kNear);
  fs::remove_all(dir);
  fs::remove_all(engine->workdir());
}

// A GET through the engine's SOCKS5 port to the destination given by address type `atyp` and
// `address` (as the request carries it): the body of the answer, or "" when refused.
std::string Socks5Get(char atyp, const std::string& address, uint16_t port) {
  int fd = Connect(1080);
  SendAll(fd, "\x05\x01\x00\x05\x01\x00"s + atyp + address + PortBytes(port));
  std::string reply = RecvN(fd, 6);
  std::string body;
  if (reply.size() == 6 && reply[3] == 0x00) {
    RecvN(fd, reply[5] == 0x04 ? 16 + 2 : 4 + 2);  // the rest of the bound address
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = RecvAll(fd, seconds(5));
    if (auto at = answer.find("\r\n\r\n"); at != std::string::npos) body = answer.substr(at + 4);
  }
  Close(fd);
  return body;
}

// In route mode a destination on this machine is dialled directly, whatever form names it, and
// nothing else is: the far side's destination goes through the node, and a host that only looks
// like loopback to code reading it as a C string is refused. A localhost name is not looked up.
TEST(Route, LoopbackDestinationsAreDialledDirectly) {
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Destination far;
  Destination local("127.0.0.1");
  const uint16_t lp = local.port();
  const std::string lport = std::to_string(lp);
  Daemon microsocks;
  microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", "1081", "-b", "10.203.0.11"});
  ASSERT_TRUE(WaitListening(1081));
  auto engine = RoutedEngine({{"mic", "127.0.0.1", 1081, "SOCKS5"}});
  ConnectTo("mic");

  // The node dials from 10.203.0.11, a direct dial to loopback from 127.0.0.1.
  EXPECT_EQ(Fetch("--socks5", far.url()), "10.203.0.11");
  struct Case {
    std::string client, url, logged;  // logged: the destination as the line names it
  };
  const Case kCases[] = {
      {"--socks5", "http://127.0.0.1:" + lport + "/", "127.0.0.1:" + lport},
      {"--socks4", "http://127.0.0.1:" + lport + "/", "127.0.0.1:" + lport},
      {"http", "http://127.0.0.1:" + lport + "/", "127.0.0.1:" + lport},
      {"--socks5-hostname", "http://localhost:" + lport + "/", "localhost:" + lport},
      {"--socks4a", "http://a.localhost:" + lport + "/", "a.localhost:" + lport},
      {"http", "http://LOCALHOST.:" + lport + "/", "LOCALHOST.:" + lport},
      {"--socks5", "http://0.0.0.0:" + lport + "/", "0.0.0.0:" + lport},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Fetch(c.client, c.url), "127.0.0.1") << c.client << " " << c.url;
    EXPECT_TRUE(engine->WaitForLine("[ROUTE] " + c.logged + " direct (loopback)")) << c.logged;
  }
  const std::string mapped = "\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\x01"s;
  EXPECT_EQ(Socks5Get(0x04, mapped, lp), "127.0.0.1");  // logged as the IPv4 address it is
  // Lines are written behind the tunnel's own work: wait for the fourth.
  const std::string direct_line = "[ROUTE] 127.0.0.1:" + lport + " direct (loopback)";
  for (int i = 0; i < 100 && CountOf(engine->Stdout(), direct_line) < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(CountOf(engine->Stdout(), direct_line), 4u);

  // A name with a zero byte is no loopback host, and no name for a node either: it is refused
  // before anyone is asked, where a C-string reading would have made it 127.0.0.1.
  const std::string nul_name = "127.0.0.1\0.x"s;
  EXPECT_EQ(Socks5Get(0x03, static_cast<char>(nul_name.size()) + nul_name, lp), "");
  EXPECT_TRUE(engine->WaitForLine("[SOCKS5] Dial failed 127.0.0.1\\x00.x:" + lport +
                                  ": dial tcp: lookup 127.0.0.1\\x00.x: no such host"));
  EXPECT_EQ(far.hits, 1);
  EXPECT_EQ(local.hits, static_cast<int>(std::size(kCases)) + 1);
  EXPECT_EQ(CountOf(engine->Stdout(), "direct (loopback)"), std::size(kCases) + 1);
  char buf[512];
  EXPECT_LT(::recv(dns, buf, sizeof buf, 0), 0) << "the engine asked the resolver";
  ::close(dns);

  // Out of a connect nothing is routed, and nothing is logged as the route's choice.
  ControlAPI("/disconnect");
  EXPECT_EQ(Fetch("--socks5", far.url()), kNear);
  EXPECT_EQ(Fetch("--socks5", "http://127.0.0.1:" + lport + "/"), "127.0.0.1");
  EXPECT_EQ(CountOf(engine->Stdout(), "direct (loopback)"), std::size(kCases) + 1);
  if (HasFailure()) std::cerr << engine->Stdout();
  fs::remove_all(engine->workdir());
}

// A SOCKS5 node that records the names it is asked for and answers with a tunnel of its own.
struct NameRecordingNode {
  std::mutex mu;
  std::vector<std::string> names;
  Server server{[this](int fd) {
    RecvN(fd, 3);
    SendAll(fd, std::string("\x05\x00", 2));
    std::string head = RecvN(fd, 5);
    if (head.size() < 5 || head[3] != 0x03) return;
    std::string name = RecvN(fd, static_cast<uint8_t>(head[4]));
    RecvN(fd, 2);
    {
      std::lock_guard lock(mu);
      names.push_back(name);
    }
    SendAll(fd, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    RecvHead(fd);
    SendAll(fd, HTTPAnswer("via stub"));
  }};
};

TEST(Route, NamesReachTheNodeUnresolved) {
  // The namespace's resolver is 127.0.0.1:53: whatever the engine looks up arrives here.
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  NameRecordingNode node;
  auto engine = RoutedEngine({{"stub", "127.0.0.1", node.server.port(), "SOCKS5"}});
  ConnectTo("stub");
  EXPECT_EQ(Fetch("--socks5-hostname", "http://first.invalid:81/"), "via stub");
  EXPECT_EQ(Fetch("--socks4a", "http://second.invalid:82/"), "via stub");
  EXPECT_EQ(Fetch("http", "http://third.invalid:83/"), "via stub");
  {
    std::lock_guard lock(node.mu);
    EXPECT_EQ(node.names,
              (std::vector<std::string>{"first.invalid", "second.invalid", "third.invalid"}));
  }
  char buf[512];
  EXPECT_LT(::recv(dns, buf, sizeof buf, 0), 0) << "the engine asked the resolver";
  ::close(dns);
  if (HasFailure()) std::cerr << engine->Stdout() << engine->Stderr();
  fs::remove_all(engine->workdir());
}

TEST(Route, SilentNodeRunsIntoTheDeadline) {
  // The node accepts and never answers its greeting: the tunnel fails when the dial deadline
  // expires, as a dial that timed out.
  Server mute([](int fd) { RecvAll(fd, seconds(10)); });
  auto engine = RoutedEngine({{"mute", "127.0.0.1", mute.port(), "SOCKS5"}});
  ConnectTo("mute");
  int fd = Connect(1080);
  SendAll(fd, "\x05\x01\x00\x05\x01\x00\x03\x01x\x00\x50"s);
  bool closed = false;
  EXPECT_EQ(RecvAll(fd, seconds(9), &closed), "\x05\x00\x05\x03\x00\x01\0\0\0\0\0\0"s);
  EXPECT_TRUE(closed);
  Close(fd);
  EXPECT_TRUE(engine->WaitForLine("[SOCKS5] Dial failed x:80: via mute: handshake: i/o timeout"));
  fs::remove_all(engine->workdir());
}

// Certificates for the test's TLS nodes, made with openssl in a directory of their own: CAs and
// leaves signed by them, each as <name>.pem and <name>.key. A failed openssl run fails the test.
class Certs {
 public:
  ~Certs() { fs::remove_all(dir_); }
  std::string Pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  void CA(const std::string& name) {
    NewKey(name);
    OpenSSL({"req", "-x509", "-new", "-key", Key(name), "-subj", "/CN=" + name, "-days", "2",
             "-out", Pem(name)});
  }
  // A leaf for the subjectAltName `san` ("DNS:localhost,IP:127.0.0.1"), signed by `ca`.
  void Leaf(const std::string& name, const std::string& ca, const std::string& san) {
    NewKey(name);
    const std::string base = dir_ + "/" + name;
    OpenSSL({"req", "-new", "-key", Key(name), "-subj", "/CN=" + name, "-out", base + ".csr"});
    WriteFile(base + ".ext", "subjectAltName=" + san + "\n");
    OpenSSL({"x509", "-req", "-in", base + ".csr", "-CA", Pem(ca), "-CAkey", Key(ca),
             "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out", Pem(name)});
  }

 private:
  void OpenSSL(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    CommandResult r = RunCommand(args, seconds(60));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void NewKey(const std::string& name) {
    OpenSSL(
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", Key(name)});
  }

  const std::string dir_ = TempDir();
};

using SSLContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A TLS server context that presents `cert` (a chain file) with `key`.
SSLContext ServerContext(const std::string& cert, const std::string& key) {
  // A node writing to a connection the engine has reset gets EPIPE, not a signal ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  SSLContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM);
  return ctx;
}

// A node's end of one connection: in the clear, or under TLS when given a context (reads then
// give up after 10 s of silence).
class NodeEnd {
 public:
  NodeEnd(int fd, SSL_CTX* tls) : fd_(fd) {
    if (!tls) return;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd);
  }
  ~NodeEnd() { SSL_free(ssl_); }
  NodeEnd(const NodeEnd&) = delete;
  NodeEnd& operator=(const NodeEnd&) = delete;

  // The TLS handshake, when there is TLS; false when it fails.
  bool Accept() { return !ssl_ || SSL_accept(ssl_) == 1; }
  // `n` bytes, or fewer when the stream ends or stays silent for `timeout` (TLS: 10 s).
  std::string Read(size_t n, milliseconds timeout = milliseconds(5000)) {
    if (!ssl_) return RecvN(fd_, n, timeout);
    std::string out(n, '\0');
    size_t got = 0;
    for (int r; got < n && (r = SSL_read(ssl_, &out[got], static_cast<int>(n - got))) > 0;) {
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  std::string Head() {
    if (!ssl_) return RecvHead(fd_);
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      const std::string c = Read(1);
      if (c.empty()) break;
      head += c;
    }
    return head;
  }
  // Under TLS, in one write: a short `data` goes out as one record.
  void Write(const std::string& data) {
    if (!ssl_) {
      SendAll(fd_, data);
    } else if (!data.empty()) {
      SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    }
  }
  void Echo() {
    if (!ssl_) return testing::Echo(fd_);
    char buf[16384];
    for (int n; (n = SSL_read(ssl_, buf, sizeof buf)) > 0 && SSL_write(ssl_, buf, n) == n;) {
    }
  }
  // Reads until the stream ends (or stays silent for 10 s).
  void Drain() {
    if (!ssl_) {
      RecvAll(fd_, seconds(10));
      return;
    }
    while (!Read(4096).empty()) {
    }
  }
  // Sends TLS's close alert; the connection itself closes when the server's handler returns.
  void CloseNotify() {
    if (ssl_) SSL_shutdown(ssl_);
  }

 private:
  const int fd_;
  SSL* ssl_ = nullptr;
};

// A node that follows a script: at each step it reads what the engine sends (`read` bytes, or an
// HTTP head when `read` is 0) and answers with `send`; after the last step it closes, holds the
// connection until the engine closes it, or echoes. With a TLS context it speaks TLS (each answer
// in one write), and closes with TLS's close alert (kClose) or without one (kCut); in the clear
// both are a plain close. Counts the connections on which the engine sent anything (the engine's
// health probes send nothing).
struct ScriptedNode {
  struct Step {
    size_t read;
    std::string send;
  };
  enum End { kClose, kCut, kHold, kEcho };

  ScriptedNode(std::vector<Step> script, End end, SSL_CTX* tls = nullptr)
      : steps(std::move(script)), last(end), tls(tls) {}
  uint16_t port() const { return server.port(); }

  const std::vector<Step> steps;
  const End last;
  SSL_CTX* const tls;
  std::atomic<int> requests{0};
  Server server{[this](int fd) {
    NodeEnd conn(fd, tls);
    if (!conn.Accept()) return;
    bool spoke = false;
    auto heard = [&](const std::string& got) {
      if (!got.empty() && !std::exchange(spoke, true)) ++requests;
    };
    for (const Step& step : steps) {
      const std::string got = step.read > 0 ? conn.Read(step.read) : conn.Head();
      heard(got);
      if (step.read > 0 ? got.size() < step.read : !got.ends_with("\r\n\r\n")) return;
      conn.Write(step.send);
    }
    if (last == kEcho) {
      conn.Echo();
    } else if (last == kHold) {
      heard(conn.Read(1, seconds(10)));
      conn.Drain();
    } else if (last == kClose) {
      conn.CloseNotify();
    }
  }};
};

const std::string kGreeted = "\x05\x00"s;
const std::string kGranted = "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x07"s;

// A SOCKS5 tunnel through the engine while its active node grants and echoes (a ScriptedNode
// with {{3, kGreeted}, {10, kGranted}} and kEcho): the client's socket, or -1 when not granted.
int EchoTunnel() {
  int fd = Connect(1080);
  SendAll(fd, "\x05\x01\x00\x05\x01\x00\x01"s + kFarBytes + "\x00\x07"s);
  const std::string answer = RecvN(fd, 12);
  if (!answer.starts_with("\x05\x00\x05\x00"s) || answer.size() != 12) {
    Close(fd);
    return -1;
  }
  return fd;
}

bool Echoes(int fd, const std::string& text) {
  return SendAll(fd, text) && RecvN(fd, text.size()) == text;
}

// Every way a node can fail its handshake ends that one tunnel, in each client protocol, with the
// protocol's refusal and a line naming the node and the cause; nothing reaches the destination,
// no descriptor stays behind, and a tunnel opened earlier through a good node carries on. HTTPS
// nodes here complete TLS with a certificate the engine trusts and fail after it.
TEST(Route, FaultyNodeEndsOnlyItsOwnTunnel) {
  Certs certs;
  certs.CA("ca");
  certs.Leaf("node", "ca", "IP:127.0.0.1");
  if (HasFatalFailure()) return;
  const SSLContext tls = ServerContext(certs.Pem("node"), certs.Key("node"));
  Destination dest;
  const uint16_t port = dest.port();
  using Script = std::vector<ScriptedNode::Step>;
  struct Case {
    std::string id, host, type;
    Script script;
    ScriptedNode::End end;
    std::string cause;  // what the log line says after "via <id>: "
    int requests;       // connections per tunnel on which the node heard from the engine
  };
  std::string long_head = "HTTP/1.1 200 OK\r\n";
  while (long_head.size() <= 70000) long_head += "X-Padding: " + std::string(100, 'p') + "\r\n";
  const Case kCases[] = {
      {"s5-close-after-greeting",
       "127.0.0.1",
       "SOCKS5",
       {{3, ""}},
       ScriptedNode::kClose,
       "handshake: node closed the connection mid-handshake",
       1},
      {"s5-close-mid-reply",
       "127.0.0.1",
       "SOCKS5",
       {{3, kGreeted}, {10, "\x05\x00\x00\x01\x7f"s}},
       ScriptedNode::kClose,
       "handshake: node closed the connection mid-handshake",
       1},
      {"s5-unknown-atyp",
       "127.0.0.1",
       "SOCKS5",
       {{3, kGreeted}, {10, "\x05\x00\x00\x07\0\0"s}},
       ScriptedNode::kHold,
       "handshake: unknown address type 0x07 in reply",
       1},
      {"s4-bad-version",
       "127.0.0.1",
       "SOCKS4",
       {{9, "\x04\x5a\0\0\0\0\0\0"s}},
       ScriptedNode::kHold,
       "handshake: bad SOCKS4 reply version 0x04",
       1},
      {"s4-bad-code",
       "127.0.0.1",
       "SOCKS4",
       {{9, "\0\x01\0\0\0\0\0\0"s}},
       ScriptedNode::kHold,
       "handshake: refused with reply 0x01",
       1},
      {"http-long-head",
       "127.0.0.1",
       "HTTP",
       {{0, long_head}},
       ScriptedNode::kHold,
       "handshake: answer head longer than 65536 bytes",
       1},
      {"https-close-notify",
       "127.0.0.1",
       "HTTPS",
       {{0, ""}},
       ScriptedNode::kClose,
       "handshake: node closed the connection mid-handshake",
       1},
      {"https-cut",
       "127.0.0.1",
       "HTTPS",
       {{0, ""}},
       ScriptedNode::kCut,
       "handshake: node closed the connection mid-handshake",
       1},
      {"https-refused",
       "127.0.0.1",
       "HTTPS",
       {{0, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\ndeny"}},
       ScriptedNode::kHold,
       "handshake: refused with status 407",
       1},
      {"https-garbage",
       "127.0.0.1",
       "HTTPS",
       {{0, "hello\r\n\r\n"}},
       ScriptedNode::kHold,
       "handshake: malformed status line",
       1},
      {"https-long-head",
       "127.0.0.1",
       "HTTPS",
       {{0, long_head}},
       ScriptedNode::kHold,
       "handshake: answer head longer than 65536 bytes",
       1},
      {"unresolved",
       "node.invalid",
       "SOCKS5",
       {},
       ScriptedNode::kHold,
       "connect: dial tcp: lookup node.invalid: ",
       0},
      {"unknown-type",
       "127.0.0.1",
       "wireguard",
       {},
       ScriptedNode::kHold,
       "unknown node type \"wireguard\"",
       0},
  };
  ScriptedNode good({{3, kGreeted}, {10, kGranted}}, ScriptedNode::kEcho);
  std::map<std::string, std::unique_ptr<ScriptedNode>> nodes;
  std::vector<NodeEntry> entries = {{"good", "127.0.0.1", good.port(), "SOCKS5"}};
  for (const Case& c : kCases) {
    nodes[c.id] =
        std::make_unique<ScriptedNode>(c.script, c.end, c.type == "HTTPS" ? tls.get() : nullptr);
    entries.push_back({c.id, c.host, nodes[c.id]->port(), c.type});
  }
  auto engine = RoutedEngine(entries, {"SSL_CERT_FILE=" + certs.Pem("ca")});

  ConnectTo("good");
  const int open = EchoTunnel();
  ASSERT_GE(open, 0);
  ASSERT_TRUE(Echoes(open, "before"));
  std::this_thread::sleep_for(milliseconds(300));  // the engine's start-up connections settle
  const int baseline = engine->OpenFds();

  for (const Case& c : kCases) {
    ConnectTo(c.id);
    for (const Attempt& a : Attempts(port)) {
      ExpectRefused(a, c.id);
      EXPECT_TRUE(engine->WaitForLine("[" + a.client + "] Dial failed " + kFar + ":" +
                                      std::to_string(port) + ": via " + c.id + ": " + c.cause))
          << c.id << " " << a.client;
    }
    EXPECT_EQ(nodes[c.id]->requests, 3 * c.requests) << c.id;
  }
  // A name that would add lines to an HTTP node's request is refused before the node is dialled,
  // and shown escaped.
  ConnectTo("http-long-head");
  const std::string name = "a\r\nX: b";
  ExpectRefused(
      {"SOCKS5",
       "\x05\x01\x00\x05\x01\x00\x03"s + static_cast<char>(name.size()) + name + PortBytes(port),
       Attempts(port)[0].refusal});
  EXPECT_TRUE(engine->WaitForLine("[SOCKS5] Dial failed [a\\x0d\\x0aX: b]:" + std::to_string(port) +
                                  ": dial tcp: lookup a\\x0d\\x0aX: b: no such host"));
  EXPECT_EQ(nodes.at("http-long-head")->requests, 3);
  EXPECT_EQ(dest.hits, 0) << "a tunnel went around its node";

  int fds = -1;
  for (int i = 0; i < 100 && fds != baseline; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    fds = engine->OpenFds();
  }
  EXPECT_EQ(fds, baseline);
  EXPECT_TRUE(Echoes(open, "after"));
  Close(open);
  ConnectTo("good");
  const int fresh = EchoTunnel();
  EXPECT_TRUE(fresh >= 0 && Echoes(fresh, "again"));
  Close(fresh);
  if (HasFailure()) std::cerr << engine->Stdout();
  fs::remove_all(engine->workdir());
}

// Tunnels waiting on a node that never answers hold up no one else: once the engine connects to a
// good node, a new tunnel through it opens and carries data while they all still wait, and they
// end at their own deadline. An HTTPS node that completes TLS and then says nothing is no
// different.
TEST(Route, SilentNodeHoldsUpNoOtherTunnel) {
  Certs certs;
  certs.CA("ca");
  certs.Leaf("node", "ca", "IP:127.0.0.1");
  if (HasFatalFailure()) return;
  const SSLContext tls = ServerContext(certs.Pem("node"), certs.Key("node"));
  Listener mute = Listen("127.0.0.1", 1024);  // the kernel accepts; nothing ever answers
  ScriptedNode mute_tls({{0, ""}}, ScriptedNode::kHold, tls.get());  // takes the CONNECT only
  ScriptedNode good({{3, kGreeted}, {10, kGranted}}, ScriptedNode::kEcho);
  auto engine = RoutedEngine({{"mute", "127.0.0.1", mute.port, "SOCKS5"},
                              {"mute-tls", "127.0.0.1", mute_tls.port(), "HTTPS"},
                              {"good", "127.0.0.1", good.port(), "SOCKS5"}},
                             {"SSL_CERT_FILE=" + certs.Pem("ca")});
  ConnectTo("mute");
  constexpr int kWaiting = 200;
  const Attempt slow = Attempts(9, 0x03)[0];
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    int fd = Connect(1080);
    ASSERT_GE(fd, 0);
    SendAll(fd, slow.request);
    ASSERT_EQ(RecvN(fd, 2), kGreeted);
    waiting.push_back(fd);
  }
  // Each has chosen its path once its request is logged.
  const std::string line = "[SOCKS5] CONNECT → " + std::string(kFar) + ":9\n";
  int logged = 0;
  for (int i = 0; i < 100 && logged < kWaiting; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    const std::string out = engine->Stdout();
    logged = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
      ++logged;
    }
  }
  ASSERT_EQ(logged, kWaiting);
  // One tunnel in each client protocol whose node has its CONNECT.
  ConnectTo("mute-tls");
  const std::vector<Attempt> slow_tls = Attempts(9, 0x03);
  std::vector<int> waiting_tls;
  for (const Attempt& a : slow_tls) waiting_tls.push_back(Send(a));
  for (int i = 0; i < 100 && mute_tls.requests < 3; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(mute_tls.requests, 3);

  ConnectTo("good");
  const int fast = EchoTunnel();
  EXPECT_GE(fast, 0);
  EXPECT_TRUE(Echoes(fast, "not held up"));
  Close(fast);
  int answered = 0;
  for (int fd : waiting) answered += Readable(fd) ? 1 : 0;
  for (size_t i = 0; i < slow_tls.size(); ++i) {
    int queued = 0;  // a SOCKS5 client has had its greeting answered, not its request
    ::ioctl(waiting_tls[i], FIONREAD, &queued);
    answered += queued >= static_cast<int>(slow_tls[i].refusal.size()) ? 1 : 0;
  }
  EXPECT_EQ(answered, 0) << "waiting tunnels were answered before the good one was served";
  for (int fd : waiting) {
    bool closed = false;
    EXPECT_EQ(RecvAll(fd, seconds(10), &closed), slow.refusal.substr(2));
    EXPECT_TRUE(closed);
    Close(fd);
  }
  for (size_t i = 0; i < slow_tls.size(); ++i) {
    ExpectRefusal(waiting_tls[i], slow_tls[i], "mute-tls");
    EXPECT_TRUE(engine->WaitForLine("[" + slow_tls[i].client + "] Dial failed " + kFar +
                                    ":9: via mute-tls: handshake: i/o timeout"))
        << slow_tls[i].client;
  }
  Close(mute.fd);
  fs::remove_all(engine->workdir());
}

// An HTTPS node: a TLS server with the given certificate that takes one CONNECT and answers the
// request behind it itself. Records what reached it.
struct TLSNode {
  explicit TLSNode(const std::string& cert, const std::string& key)
      : ctx(ServerContext(cert, key)) {
    server = std::make_unique<Server>([this](int fd) {
      SSL* s = SSL_new(ctx.get());
      SSL_set_fd(s, fd);
      if (SSL_accept(s) == 1) {
        const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && SSL_read(s, &c, 1) == 1) head += c;
        {
          std::lock_guard lock(mu);
          server_names.push_back(sni ? sni : "");
          heads.push_back(head);
        }
        std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
        SSL_write(s, reply.data(), static_cast<int>(reply.size()));
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos && SSL_read(s, &c, 1) == 1) req += c;
        std::string answer = HTTPAnswer("via tls");
        SSL_write(s, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(s);
      }
      SSL_free(s);
    });
  }
  SSLContext ctx;
  std::mutex mu;
  std::vector<std::string> server_names, heads;
  std::unique_ptr<Server> server;
};

TEST(Route, HTTPSNodeIsVerifiedAgainstTheTrustStore) {
  // A CA that the engine trusts, one it does not, and three leaves.
  Certs certs;
  certs.CA("ca");
  certs.CA("other");
  certs.Leaf("good", "ca", "DNS:localhost,IP:127.0.0.1");
  certs.Leaf("wrong", "ca", "DNS:elsewhere.test,IP:127.0.0.9");
  certs.Leaf("stranger", "other", "DNS:localhost,IP:127.0.0.1");
  if (HasFatalFailure()) return;

  TLSNode good(certs.Pem("good"), certs.Key("good"));
  TLSNode wrong(certs.Pem("wrong"), certs.Key("wrong"));
  TLSNode stranger(certs.Pem("stranger"), certs.Key("stranger"));
  auto engine = RoutedEngine({{"by-name", "localhost", good.server->port(), "HTTPS"},
                              {"by-ip", "127.0.0.1", good.server->port(), "https"},
                              {"wrong-name", "localhost", wrong.server->port(), "HTTPS"},
                              {"wrong-ip", "127.0.0.1", wrong.server->port(), "HTTPS"},
                              {"untrusted", "localhost", stranger.server->port(), "HTTPS"}},
                             {"SSL_CERT_FILE=" + certs.Pem("ca")});
  ConnectTo("by-name");
  const std::string url = "http://" + std::string(kFar) + ":7/";
  EXPECT_EQ(Fetch("--socks5", url), "via tls");
  ConnectTo("by-ip");
  EXPECT_EQ(Fetch("http", url), "via tls");
  {
    std::lock_guard lock(good.mu);
    // The name is sent for a node given by name, none for a node given by address.
    EXPECT_EQ(good.server_names, (std::vector<std::string>{"localhost", ""}));
    ASSERT_EQ(good.heads.size(), 2u);
    EXPECT_EQ(good.heads[0], "CONNECT 10.203.0.2:7 HTTP/1.1\r\nHost: 10.203.0.2:7\r\n\r\n");
  }
  for (const char* id : {"wrong-name", "wrong-ip", "untrusted"}) {
    ConnectTo(id);
    EXPECT_EQ(Fetch("--socks4", url), "") << id;
    EXPECT_TRUE(engine->WaitForLine(std::string("via ") + id + ": handshake: tls: ")) << id;
  }
  for (TLSNode* refused : {&wrong, &stranger}) {
    std::lock_guard lock(refused->mu);
    EXPECT_TRUE(refused->heads.empty());
  }
  fs::remove_all(engine->workdir());
}

// What a node sends right behind its success answer, in the same read or TLS record, belongs to
// the tunnel: the client gets it after its grant, whole and in order, and the tunnel then carries
// data both ways.
TEST(Route, BytesBehindTheNodesAnswerReachTheClient) {
  Certs certs;
  certs.CA("ca");
  certs.Leaf("node", "ca", "IP:127.0.0.1");
  if (HasFatalFailure()) return;
  const SSLContext tls = ServerContext(certs.Pem("node"), certs.Key("node"));
  // Sent in one write with the answer: longer than a TLS record and than the engine's reads, so
  // some of it is still undecrypted, and some still in the record the answer ends in, when the
  // engine is done with the answer.
  const std::string early = Pattern(40000);
  const std::vector<ScriptedNode::Step> script = {{0, "HTTP/1.1 200 OK\r\n\r\n" + early}};
  ScriptedNode https(script, ScriptedNode::kEcho, tls.get());
  ScriptedNode http(script, ScriptedNode::kEcho);
  auto engine = RoutedEngine(
      {{"https", "127.0.0.1", https.port(), "HTTPS"}, {"http", "127.0.0.1", http.port(), "HTTP"}},
      {"SSL_CERT_FILE=" + certs.Pem("ca")});

  // Each client protocol's grant: how it starts and how long it is.
  const std::pair<std::string, size_t> kGrants[] = {
      {"\x05\x00\x05\x00"s, 12},
      {"\0\x5a"s, 8},
      {"HTTP/1.1 200 Connection Established\r\n\r\n", 39},
  };
  const std::vector<Attempt> attempts = Attempts(7);
  for (const char* node : {"https", "http"}) {
    ConnectTo(node);
    for (size_t i = 0; i < attempts.size(); ++i) {
      const std::string context = std::string(node) + " " + attempts[i].client;
      const int fd = Send(attempts[i]);
      const auto& [start, size] = kGrants[i];
      const std::string grant = RecvN(fd, size);
      EXPECT_TRUE(grant.size() == size && grant.starts_with(start)) << context;
      const std::string got = RecvN(fd, early.size());
      EXPECT_EQ(got.size(), early.size()) << context;
      EXPECT_TRUE(got == early) << context << ": differs from byte "
                                << std::mismatch(got.begin(), got.end(), early.begin()).first -
                                       got.begin();
      EXPECT_TRUE(Echoes(fd, "after")) << context;
      Close(fd);
    }
  }
  if (HasFailure()) std::cerr << engine->Stdout();
  fs::remove_all(engine->workdir());
}

// `url` fetched with curl (`flags` before it); the body, or "" on failure.
std::string Curl(const std::vector<std::string>& flags, const std::string& url) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(url);
  CommandResult r = RunCommand(argv, seconds(20));
  return r.status == 0 ? r.out : "";
}

// A dashboard /api/ request with a JSON body; the answer's body.
std::string Dashboard(const std::string& path, const std::string& body) {
  return Curl({"-H", "Content-Type: application/json", "-d", body}, "http://127.0.0.1:8080" + path);
}

// Nodes that want a user name and password get them, over SOCKS5 (microsocks), HTTP (tinyproxy)
// and SOCKS4 (as its user ID), from the node file, the control API and the dashboard; a node that
// refuses them, and credentials that cannot be sent, fail the tunnel with the protocol's refusal
// and a line that says why. No answer and no line ever holds them. The destination lies beyond a
// veth pair, so that the tunnels must leave through the node.
TEST(Route, NodesGetTheirCredentialsAndNothingShowsThem) {
  FarSide& far = Far();
  ASSERT_TRUE(far.ok());
  Server dest(
      [](int fd) {
        RecvHead(fd);
        SendAll(fd, HTTPAnswer("far"));
      },
      far.Listen("10.203.0.2", 0));
  const std::string port = std::to_string(dest.port());
  const std::string url = "http://10.203.0.2:" + port + "/";
  const std::string mic_pass = "s3cret-mic", tiny_pass = "s3cret-tiny";
  const std::string dir = TempDir();
  Daemon microsocks, tinyproxy;
  microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", "1081", "-u", "alice", "-P", mic_pass});
  WriteFile(dir + "/tinyproxy.conf",
            "User nobody\nGroup nogroup\nPort 8888\nListen 127.0.0.1\nAllow 127.0.0.1\n"
            "LogLevel Error\nBasicAuth alice " +
                tiny_pass + "\n");
  tinyproxy.Start({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
  // A SOCKS4 node that reads a request with the user ID "alice" and refuses it as not the one it
  // expects.
  ScriptedNode socks4({{8 + 6, "\0\x5d\0\0\0\0\0\0"s}}, ScriptedNode::kHold);
  ASSERT_TRUE(WaitListening(1081) && WaitListening(8888));

  auto login = [](const std::string& user, const std::string& pass) {
    return R"(,"Username":")" + user + R"(","Password":")" + pass + R"(")";
  };
  auto engine = RoutedEngine(
      {{"mic", "127.0.0.1", 1081, "SOCKS5", login("alice", mic_pass)},
       {"mic-wrong", "127.0.0.1", 1081, "SOCKS5", login("alice", "s3cret-wrong")},
       {"mic-none", "127.0.0.1", 1081, "SOCKS5"},
       {"tiny", "127.0.0.1", 8888, "HTTP", login("alice", tiny_pass)},
       {"tiny-wrong", "127.0.0.1", 8888, "HTTP", login("alice", "s3cret-wrong")},
       {"tiny-colon", "127.0.0.1", 8888, "http", login("al:ice", tiny_pass)},
       {"s4", "127.0.0.1", socks4.port(), "SOCKS4", login("alice", "s3cret-s4")},
       {"not-a-string", "127.0.0.1", 1081, "SOCKS5", R"(,"Username":"alice","Password":12345)"},
       {"too-long", "127.0.0.1", 1081, "SOCKS5", login(std::string(256, 'u'), mic_pass)}},
      {}, {"--dashboard-api"});
  ASSERT_TRUE(engine->WaitForLine("[WEBUI] Dashboard live at"));

  for (const char* node : {"mic", "tiny"}) {
    ConnectTo(node);
    for (const char* client : kClients) {
      EXPECT_EQ(Fetch(client, url), "far") << node << " " << client;
    }
  }

  // Each client protocol's request for the destination, with the refusal Attempts() gives it.
  std::vector<Attempt> attempts = Attempts(dest.port());
  const std::string p = PortBytes(dest.port());
  attempts[0].request = "\x05\x01\x00\x05\x01\x00\x01\x0a\xcb\x00\x02"s + p;
  attempts[1].request = "\x04\x01"s + p + "\x0a\xcb\x00\x02\0"s;
  attempts[2].request = "CONNECT 10.203.0.2:" + port + " HTTP/1.1\r\n\r\n";
  struct Refusal {
    std::string node, cause;
  };
  const Refusal kRefusals[] = {
      {"mic-wrong", "handshake: node refused the credentials"},
      {"tiny-wrong", "handshake: node refused the credentials"},
      {"s4", "handshake: node refused the credentials"},
      {"mic-none", "handshake: no acceptable method (0xff)"},
      {"tiny-colon", "node user name holds ':'"},
      {"not-a-string", "node password is not a string"},
      {"too-long", "node user name longer than 255 bytes"},
  };
  for (const Refusal& r : kRefusals) {
    ConnectTo(r.node);
    for (const Attempt& a : attempts) {
      ExpectRefused(a, r.node);
      EXPECT_TRUE(engine->WaitForLine("[" + a.client + "] Dial failed 10.203.0.2:" + port +
                                      ": via " + r.node + ": " + r.cause))
          << r.node << " " << a.client;
    }
  }
  EXPECT_EQ(socks4.requests, 3);

  // A custom node from the control API keeps its login in route mode.
  const std::string added = ControlAPI(
      "/custom-node", R"({"host":"127.0.0.1","port":1081,"type":"SOCKS5","user":"alice",)"
                      R"("pass":")" +
                          mic_pass + R"("})");
  const size_t id_at = added.find(R"("ID":")");
  ASSERT_NE(id_at, std::string::npos) << added;
  const std::string id = added.substr(id_at + 6, added.find('"', id_at + 6) - id_at - 6);
  ConnectTo(id);
  EXPECT_EQ(Fetch("--socks5", url), "far");

  // The dashboard's check offers the login; its connect then goes to the node with that login.
  std::vector<std::string> answers;
  auto check = [&](const std::string& pass) {
    answers.push_back(Dashboard("/api/proxy/check", R"({"host":"127.0.0.1","port":8888,)"
                                                    R"("type":"HTTP","user":"alice","pass":")" +
                                                        pass + R"("})"));
    return answers.back();
  };
  EXPECT_EQ(check("s3cret-wrong"), R"({"alive":false,"reason":"Credentials refused"})");
  EXPECT_EQ(check(tiny_pass), R"({"alive":true})");
  answers.push_back(Dashboard("/api/connect", "{}"));
  const std::string via_tiny = "[ROUTE] 10.203.0.2:" + port + " via tiny\n";
  const size_t before = CountOf(engine->Stdout(), via_tiny);
  EXPECT_EQ(Fetch("http", url), "far");
  // The line may follow the answer by a moment.
  for (int i = 0; i < 100 && CountOf(engine->Stdout(), via_tiny) == before; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(CountOf(engine->Stdout(), via_tiny), before + 1);

  answers.push_back(Curl({}, "http://127.0.0.1:1080/nodes"));
  answers.push_back(Curl({}, "http://127.0.0.1:1080/status"));
  answers.push_back(added);
  // Ten nodes of nine keys each, and "nodes" and "success": every key follows a { or a comma.
  const std::string& nodes = answers[answers.size() - 3];
  EXPECT_EQ(CountOf(nodes, R"({"ID":")"), 10u) << nodes;
  EXPECT_EQ(CountOf(nodes, R"({")") + CountOf(nodes, R"(,")"), 10u * 9 + 2) << nodes;
  for (const std::string& text : answers) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  }
  const std::string console = engine->Stdout() + engine->Stderr();
  EXPECT_EQ(console.find("s3cret"), std::string::npos);
  EXPECT_EQ(console.find("alice"), std::string::npos);
  if (HasFailure()) std::cerr << console;
  fs::remove_all(dir);
  fs::remove_all(engine->workdir());
}

}  // namespace
}  // namespace veltrane::testing
