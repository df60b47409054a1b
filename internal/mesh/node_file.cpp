#include "internal/mesh/node_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>

#include "internal/common/fd.h"
#include "internal/jsonx/json.h"
#include "internal/mesh/defaults.h"

namespace veltrane::mesh {
namespace {

struct DefaultNode {
  const char* id;
  const char* host;
  int port;
  const char* type;
  const char* region;
  int latency;
};

constexpr DefaultNode kDefaults[] = {
    {"us-east-1", kDefaultHost1, 443, "HTTPS", "US-East (Free Fast Node)", 45},
    {"eu-central-1", kDefaultHost2, 80, "HTTP", "EU-Frankfurt (Free Node)", 78},
    {"ap-tokyo-1", kDefaultHost3, 53, "SOCKS5", "JP-Tokyo (DNS Proxy)", 110},
    {"cf-warp-1", kDefaultHost4, 443, "HTTPS", "Cloudflare WARP (Auto-Detect)", 12},
};

}  // namespace

std::string DefaultNodesText() {
  std::string out = "[\n";
  const size_t count = std::size(kDefaults);
  for (size_t i = 0; i < count; ++i) {
    const DefaultNode& d = kDefaults[i];
    out += "\t\t\t{\"ID\": \"" + std::string(d.id) + "\", \"Host\": \"" + d.host +
           "\", \"Port\": " + std::to_string(d.port) + ", \"Type\": \"" + d.type +
           "\", \"Region\": \"" + d.region +
           "\", \"Alive\": true, \"Latency\": " + std::to_string(d.latency) + "}";
    if (i + 1 < count) out += ",";
    out += "\n";
  }
  out += "\t\t]";
  return out;
}

std::optional<std::string> ReadNodeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

void CreateNodeFile(const std::string& dir, const std::string& path, std::string_view text) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return;
  // Every missing folder along `dir`, outermost first.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    ::mkdir(prefix.c_str(), 0755);
    if (slash == std::string::npos) break;
  }
  // O_EXCL and O_NOFOLLOW: whatever appeared at the path meanwhile is left alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, text);
  ::close(fd);
}

bool ReadableByOthers(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

NodeList ParseNodes(std::string_view text) {
  NodeList out;
  // Each node's credentials as read, beside it: a wrong type is judged per node afterwards.
  std::deque<std::pair<jsonx::LooseString, jsonx::LooseString>> read;
  auto add = [&out, &read]() -> jsonx::Fields {
    Node& n = out.nodes.emplace_back();
    auto& [user, pass] = read.emplace_back();
    return {{"ID", &n.ID},       {"Host", &n.Host},     {"Port", &n.Port},
            {"Type", &n.Type},   {"Region", &n.Region}, {"Latency", &n.Latency},
            {"Loss", &n.Loss},   {"Alive", &n.Alive},   {"Failures", &n.Failures},
            {"Username", &user}, {"Password", &pass}};
  };
  out.error = jsonx::ReadArray(text, "Node", add);
  if (!out.error.empty()) {
    out.nodes.clear();
    return out;
  }
  for (size_t i = 0; i < out.nodes.size(); ++i) {
    const auto& [user, pass] = read[i];
    Credentials& c = out.nodes[i].credentials;
    c.username = user.text;
    c.password = pass.text;
    if (user.not_string) {
      c.error = "node user name is not a string";
    } else if (pass.not_string) {
      c.error = "node password is not a string";
    }
    if (pass.not_string || !pass.text.empty()) out.passwords = true;
  }
  return out;
}

}  // namespace veltrane::mesh
