/*
 * Builds the default node list's text, reads and creates the node file on disk, tests its read
 * bits, and decodes its JSON into nodes. DefaultNodesText renders the kDefaults table, and
 * CreateNodeFile writes that text when nothing is at the path. ReadNodeFile returns the text, and
 * ParseNodes turns it into a NodeList. While the array is read, ParseNodes keeps each node's
 * credentials as loose strings beside it and judges them per node afterwards.
 */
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

// One row of the built-in list. Its hosts come from defaults.h, so other components name the same
// ones.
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
    // std::string(d.id) starts the chain as a std::string, so each following + joins strings
    // rather than adding to a char pointer. Every value is pasted in as it stands.
    out += "\t\t\t{\"ID\": \"" + std::string(d.id) + "\", \"Host\": \"" + d.host +
           "\", \"Port\": " + std::to_string(d.port) + ", \"Type\": \"" + d.type +
           "\", \"Region\": \"" + d.region +
           "\", \"Alive\": true, \"Latency\": " + std::to_string(d.latency) + "}";
    // A comma follows every object but the last: with four rows, after i = 0, 1 and 2.
    if (i + 1 < count) out += ",";
    out += "\n";
  }
  out += "\t\t]";
  return out;
}

std::optional<std::string> ReadNodeFile(const std::string& path, std::string* refused) {
  // O_NONBLOCK: a FIFO in its place must not hold the open until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A folder passes this test, but the read below fails on it (EISDIR on Linux), so a folder also
  // ends as nothing.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (refused) {
      *refused = S_ISFIFO(st.st_mode)                         ? "a FIFO"
                 : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                 : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                              : "of another kind";
    }
    return std::nullopt;
  }
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than cutting the content short.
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

std::string CreateNodeFile(const std::string& dir, const std::string& path, std::string_view text) {
  struct stat st;
  // Any existing entry, even a dangling link, makes lstat succeed and stops here. ENOTDIR (a file
  // where a parent folder should be) goes on, so that the open of `dir` below can report it.
  if (::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return "";
  // Every missing folder along `dir`, outermost first.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    // Starting the search at 1 keeps a leading slash from giving an empty prefix. For
    // "/tmp/x/configs" the prefixes are "/tmp", then "/tmp/x", then the whole of `dir`, after
    // which npos ends the loop. mkdir failures such as EEXIST are ignored; the open below decides.
    const std::string prefix = dir.substr(0, slash);
    ::mkdir(prefix.c_str(), 0755);
    if (slash == std::string::npos) break;
  }
  // A link at `dir` (to /etc, say) must not have root create the file where it points.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    return errno == ELOOP || errno == ENOTDIR ? dir + " is not a directory" : "";
  }
  const size_t slash = path.rfind('/');
  // Only the last part of `path` is used, opened relative to `dir`, so `path` must name a file
  // directly inside `dir`.
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // O_EXCL and O_NOFOLLOW: whatever appeared at the path meanwhile is left alone.
  const int fd =
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  ::close(dir_fd);
  if (fd < 0) return "";
  WriteAll(fd, text);
  ::close(fd);
  return "";
}

bool ReadableByOthers(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

NodeList ParseNodes(std::string_view text) {
  NodeList out;
  // Each node's credentials as read, beside it: a wrong type is judged per node afterwards.
  std::deque<std::pair<jsonx::LooseString, jsonx::LooseString>> read;
  // ReadArray calls this once per element. The returned pointers aim into the newest node and
  // pair. Growing out.nodes may move earlier nodes, so the pointers must be used before the next
  // call. The deque keeps earlier pairs in place for the loop below.
  auto add = [&out, &read]() -> jsonx::Fields {
    Node& n = out.nodes.emplace_back();
    auto& [user, pass] = read.emplace_back();
    return {{"ID", &n.ID},       {"Host", &n.Host},     {"Port", &n.Port},
            {"Type", &n.Type},   {"Region", &n.Region}, {"Latency", &n.Latency},
            {"Loss", &n.Loss},   {"Alive", &n.Alive},   {"Failures", &n.Failures},
            {"Username", &user}, {"Password", &pass}};
  };
  out.error = jsonx::ReadArray(text, "Node", add);
  // No partial list is returned. `passwords` stays false because the loop below never runs.
  if (!out.error.empty()) {
    out.nodes.clear();
    return out;
  }
  for (size_t i = 0; i < out.nodes.size(); ++i) {
    const auto& [user, pass] = read[i];
    Credentials& c = out.nodes[i].credentials;
    c.username = user.text;
    c.password = pass.text;
    // With both values wrong, the error names the user name.
    if (user.not_string) {
      c.error = "node user name is not a string";
    } else if (pass.not_string) {
      c.error = "node password is not a string";
    }
    // A password that is not a string counts as present. A null password reads as empty text and
    // does not.
    if (pass.not_string || !pass.text.empty()) out.passwords = true;
  }
  return out;
}

}  // namespace veltrane::mesh
