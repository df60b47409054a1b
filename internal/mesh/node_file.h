// The node file, configs/nodes.json: reading it, creating it with the default node list, and
// decoding its JSON array of node objects. Start-up drives these steps and prints their messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mesh/registry.h"

namespace veltrane::mesh {

inline constexpr char kNodeDir[] = "configs";
inline constexpr char kNodePath[] = "configs/nodes.json";

// The text written when no node file exists: "[", a line feed, each default node's object on a
// line of its own after three tabs, then two tabs and "]" with no final line feed.
std::string DefaultNodesText();

// The whole content of the file at `path` (a link is followed, and there is no bound: users link
// the file, and it is read whole), or nothing when it cannot be read for any reason (absent,
// unreadable, a folder). A FIFO, a device or a socket is not read at all, so that it cannot hold
// start-up: nothing, and `*refused` (when given) says what it is ("a FIFO", "a device").
std::optional<std::string> ReadNodeFile(const std::string& path, std::string* refused = nullptr);

// When nothing exists at `path`: creates `dir` with any missing parents (mode 0755) and writes
// `text` as `path` (mode 0644), both under the process's umask. Something already at `path`
// (a file, a folder, a link) is never touched, and neither is whatever a link at `dir` points to:
// the file is created in `dir` opened without following a link. Returns why the file was not
// created when `dir` is not a directory (a link, a file): "configs is not a directory". Other
// failures (a read-only folder) are ignored and return empty.
std::string CreateNodeFile(const std::string& dir, const std::string& path, std::string_view text);

// Whether the file at `path` may be read by its group or by others; false when it cannot be
// looked at.
bool ReadableByOthers(const std::string& path);

// A decoded node file: its entries in file order, or the decoder's error text.
struct NodeList {
  std::vector<Node> nodes;
  std::string error;       // empty on success
  bool passwords = false;  // some node's Password holds a value other than null and ""
};

// Decodes a JSON array of node objects (null: no nodes). Keys match field names exactly or
// ignoring letter case; unknown keys are dropped; a null element is a node with every field zero.
// `Username` and `Password` fill the node's credentials; a value of theirs that is not a string
// does not fail the file: its node gets a credentials error ("node password is not a string").
NodeList ParseNodes(std::string_view text);

}  // namespace veltrane::mesh
