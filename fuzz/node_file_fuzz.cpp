// The node-file reader: any file content, read from a real file and decoded. A file that decodes
// must survive a round trip: its nodes written as JSON node objects and decoded again come back
// the same but for their credentials, which the node objects never hold, and the written array is
// standard JSON. A node's credentials are valid UTF-8, and empty with their error when a value was
// not a string.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cmath>

#include "fuzz/check.h"
#include "internal/mesh/node_file.h"
#include "internal/mesh/registry.h"

namespace veltrane::fuzz {
namespace {

// The input as the content of a file without a name on disk, and that file's path.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view content) : fd_(memfd_create("nodes.json", MFD_CLOEXEC)) {
    Require(fd_ >= 0, "memfd_create");
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      Require(n > 0, "write to the memory file");
      done += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() { ::close(fd_); }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

int TestOneInput(std::span<const uint8_t> data) {
  const std::string_view input(reinterpret_cast<const char*>(data.data()), data.size());

  MemoryFile file(input);
  std::optional<std::string> content = mesh::ReadNodeFile(file.Path());
  Require(content.has_value() && *content == input, "file content read back differs");

  mesh::NodeList list = mesh::ParseNodes(*content);
  if (!list.error.empty()) {
    Require(list.nodes.empty(), "nodes kept from a file that failed to decode");
    return 0;
  }
  std::vector<std::string> objects;
  for (const mesh::Node& n : list.nodes) {
    Require(std::isfinite(n.Loss), "Loss decoded as a non-finite number");
    const mesh::Credentials& c = n.credentials;
    for (const std::string* s : {&n.ID, &n.Host, &n.Type, &n.Region, &c.username, &c.password}) {
      Require(RepairUTF8(*s) == *s, "decoded text is not valid UTF-8", *s);
    }
    if (c.error == "node user name is not a string") {
      Require(c.username.empty(), "a user name kept beside its error");
    } else if (c.error == "node password is not a string") {
      Require(c.password.empty(), "a password kept beside its error");
    } else {
      Require(c.error.empty(), "unexpected credentials error", c.error);
    }
    mesh::Node bare = n;
    bare.credentials = {};
    const std::string object = mesh::NodeJSON(n);
    Require(object == mesh::NodeJSON(bare), "credentials changed the node object", object);
    objects.push_back(object);
  }
  std::string text = "[";
  for (size_t i = 0; i < objects.size(); ++i) text += (i ? "," : "") + objects[i];
  text += "]";

  boost::json::error_code ec;
  boost::json::parse(text, ec);
  Require(!ec, "written nodes are not standard JSON", text);
  mesh::NodeList again = mesh::ParseNodes(text);
  Require(again.error.empty(), "written nodes do not decode", again.error);
  for (mesh::Node& n : list.nodes) n.credentials = {};
  Require(again.nodes == list.nodes, "nodes differ after a round trip", text);
  return 0;
}

}  // namespace veltrane::fuzz
