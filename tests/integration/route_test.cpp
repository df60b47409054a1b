// Route mode against real upstream nodes in the test's namespace: every tunnel goes through the
// active node (each node dials out from a loopback address of its own, which the destination
// sees), names reach the node unresolved, an HTTPS node's certificate is checked, and a dead node
// fails closed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;
using namespace std::string_literals;

std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

std::string HTTPAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The destination: answers each request with the address the connection came from.
struct Destination {
  std::atomic<int> hits{0};
  Server server{[this](int fd) {
    ++hits;
    ReadHead(fd);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    SendAll(fd, HTTPAnswer(ip));
  }};
};

// A node program started for the test, ended by its PID.
struct Daemon {
  pid_t pid = -1;
  ~Daemon() { Stop(); }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

pid_t Start(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);  // the nodes' chatter stays out of the test's output
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool WaitListening(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      Close(fd);
      return true;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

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
};

// The engine in route mode with `nodes` as its node file.
std::unique_ptr<Engine> RoutedEngine(const std::vector<NodeEntry>& nodes,
                                     std::vector<std::string> env = {}) {
  std::string dir = TempDir();
  fs::create_directory(dir + "/configs");
  std::string json = "[";
  for (const NodeEntry& n : nodes) {
    if (json.size() > 1) json += ",";
    json += R"({"ID":")" + n.id + R"(","Host":")" + n.host + R"(","Port":)" +
            std::to_string(n.port) + R"(,"Type":")" + n.type + R"(","Region":"R"})";
  }
  WriteFile(dir + "/configs/nodes.json", json + "]");
  return std::make_unique<Engine>(
      Engine::Options{.workdir = dir, .args = {"--route"}, .env = std::move(env)});
}

std::string API(const std::string& path, const std::string& body = "") {
  int fd = Connect(1080);
  SendAll(fd, "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  std::string answer = RecvAll(fd, seconds(5));
  Close(fd);
  return answer;
}

void ConnectTo(const std::string& id) { API("/connect", R"({"node_id":")" + id + R"("})"); }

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

TEST(Route, TunnelsGoThroughEachRealNode) {
  Destination dest;
  const std::string url = "http://127.0.0.1:" + std::to_string(dest.server.port()) + "/";
  std::string dir = TempDir();
  Daemon microsocks, dante, tinyproxy;
  microsocks.pid = Start({"microsocks", "-i", "127.0.0.1", "-p", "1081", "-b", "127.0.0.3"});
  WriteFile(dir + "/dante.conf",
            "logoutput: " + dir +
                "/dante.log\ninternal: 127.0.0.1 port = 1082\n"
                "external: 127.0.0.4\nsocksmethod: none\nclientmethod: none\n"
                "user.privileged: root\nuser.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n");
  dante.pid = Start({"danted", "-f", dir + "/dante.conf", "-p", dir + "/dante.pid"});
  WriteFile(dir + "/tinyproxy.conf",
            "User nobody\nGroup nogroup\nPort 8888\nListen 127.0.0.1\nBind 127.0.0.5\n"
            "Allow 127.0.0.1\nLogLevel Error\nDisableViaHeader Yes\n");
  tinyproxy.pid = Start({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
  ASSERT_TRUE(WaitListening(1081) && WaitListening(1082) && WaitListening(8888));

  auto engine = RoutedEngine({{"mic", "127.0.0.1", 1081, "socks5"},
                              {"dan", "127.0.0.1", 1082, "SOCKS4"},
                              {"tiny", "127.0.0.1", 8888, "Http"}});
  // Disconnected: tunnels are dialled directly, as without the option.
  for (const char* client : kClients) EXPECT_EQ(Fetch(client, url), "127.0.0.1") << client;

  struct Case {
    std::string node, source;
  };
  for (const Case& c :
       {Case{"mic", "127.0.0.3"}, Case{"dan", "127.0.0.4"}, Case{"tiny", "127.0.0.5"}}) {
    ConnectTo(c.node);
    for (const char* client : kClients) {
      EXPECT_EQ(Fetch(client, url), c.source) << c.node << " " << client;
    }
    EXPECT_TRUE(engine->WaitForLine("[ROUTE] 127.0.0.1:" + std::to_string(dest.server.port()) +
                                    " via " + c.node))
        << c.node;
  }

  // The node stops while connected: each protocol gets its failure answer, nothing goes direct.
  ConnectTo("mic");
  microsocks.Stop();
  const int before = dest.hits;
  const std::string port = {static_cast<char>(dest.server.port() >> 8),
                            static_cast<char>(dest.server.port() & 0xff)};
  struct Refusal {
    std::string request, answer;
  };
  const Refusal kRefusals[] = {
      {"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s + port,
       "\x05\x00\x05\x04\x00\x01\0\0\0\0\0\0"s},
      {"\x04\x01"s + port + "\x7f\0\0\x01\0"s, "\0\x5b\0\0\0\0\0\0"s},
      {"CONNECT 127.0.0.1:" + std::to_string(dest.server.port()) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n\r\n"},
  };
  for (const Refusal& r : kRefusals) {
    int fd = Connect(1080);
    SendAll(fd, r.request);
    bool closed = false;
    EXPECT_EQ(RecvAll(fd, seconds(8), &closed), r.answer);
    EXPECT_TRUE(closed);
    Close(fd);
  }
  EXPECT_EQ(dest.hits, before);
  EXPECT_TRUE(engine->WaitForLine("Dial failed 127.0.0.1:" + std::to_string(dest.server.port()) +
                                  ": via mic: connect: "));

  // A connect that named no node of the registry leaves nothing to route through.
  ConnectTo("no-such-node");
  EXPECT_EQ(Fetch("--socks5", url), "");
  EXPECT_EQ(dest.hits, before);
  API("/disconnect");
  EXPECT_EQ(Fetch("--socks5", url), "127.0.0.1");
  fs::remove_all(dir);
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
    ReadHead(fd);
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

// An HTTPS node: a TLS server with the given certificate that takes one CONNECT and answers the
// request behind it itself. Records what reached it.
struct TLSNode {
  explicit TLSNode(const std::string& cert, const std::string& key) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    server = std::make_unique<Server>([this](int fd) {
      SSL* s = SSL_new(ctx);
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
  ~TLSNode() {
    server.reset();
    SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx;
  std::mutex mu;
  std::vector<std::string> server_names, heads;
  std::unique_ptr<Server> server;
};

TEST(Route, HTTPSNodeIsVerifiedAgainstTheTrustStore) {
  const std::string dir = TempDir();
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    CommandResult r = RunCommand(args, seconds(60));
    ASSERT_EQ(r.status, 0) << r.err;
  };
  auto ec_key = [&](const std::string& name) {
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             dir + "/" + name + ".key"});
  };
  // A CA that the engine trusts, one it does not, and three leaves.
  for (const char* ca : {"ca", "other"}) {
    ec_key(ca);
    openssl({"req", "-x509", "-new", "-key", dir + "/" + ca + ".key", "-subj",
             std::string("/CN=") + ca, "-days", "2", "-out", dir + "/" + ca + ".pem"});
  }
  auto leaf = [&](const std::string& name, const std::string& ca, const std::string& san) {
    ec_key(name);
    openssl({"req", "-new", "-key", dir + "/" + name + ".key", "-subj", "/CN=" + name, "-out",
             dir + "/" + name + ".csr"});
    WriteFile(dir + "/" + name + ".ext", "subjectAltName=" + san + "\n");
    openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/" + ca + ".pem",
             "-CAkey", dir + "/" + ca + ".key", "-CAcreateserial", "-days", "2", "-extfile",
             dir + "/" + name + ".ext", "-out", dir + "/" + name + ".pem"});
  };
  leaf("good", "ca", "DNS:localhost,IP:127.0.0.1");
  leaf("wrong", "ca", "DNS:elsewhere.test,IP:127.0.0.9");
  leaf("stranger", "other", "DNS:localhost,IP:127.0.0.1");
  if (HasFatalFailure()) return;

  TLSNode good(dir + "/good.pem", dir + "/good.key");
  TLSNode wrong(dir + "/wrong.pem", dir + "/wrong.key");
  TLSNode stranger(dir + "/stranger.pem", dir + "/stranger.key");
  auto engine = RoutedEngine({{"by-name", "localhost", good.server->port(), "HTTPS"},
                              {"by-ip", "127.0.0.1", good.server->port(), "https"},
                              {"wrong-name", "localhost", wrong.server->port(), "HTTPS"},
                              {"wrong-ip", "127.0.0.1", wrong.server->port(), "HTTPS"},
                              {"untrusted", "localhost", stranger.server->port(), "HTTPS"}},
                             {"SSL_CERT_FILE=" + dir + "/ca.pem"});
  ConnectTo("by-name");
  EXPECT_EQ(Fetch("--socks5", "http://127.0.0.1:7/"), "via tls");
  ConnectTo("by-ip");
  EXPECT_EQ(Fetch("http", "http://127.0.0.1:7/"), "via tls");
  {
    std::lock_guard lock(good.mu);
    // The name is sent for a node given by name, none for a node given by address.
    EXPECT_EQ(good.server_names, (std::vector<std::string>{"localhost", ""}));
    ASSERT_EQ(good.heads.size(), 2u);
    EXPECT_EQ(good.heads[0], "CONNECT 127.0.0.1:7 HTTP/1.1\r\nHost: 127.0.0.1:7\r\n\r\n");
  }
  for (const char* id : {"wrong-name", "wrong-ip", "untrusted"}) {
    ConnectTo(id);
    EXPECT_EQ(Fetch("--socks4", "http://127.0.0.1:7/"), "") << id;
    EXPECT_TRUE(engine->WaitForLine(std::string("via ") + id + ": handshake: tls: ")) << id;
  }
  for (TLSNode* refused : {&wrong, &stranger}) {
    std::lock_guard lock(refused->mu);
    EXPECT_TRUE(refused->heads.empty());
  }
  fs::remove_all(dir);
  fs::remove_all(engine->workdir());
}

}  // namespace
}  // namespace veltrane::testing
