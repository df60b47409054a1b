// A read-only file tree held in memory, and the built-in one the dashboard is served from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::webui {

// One file: its slash-separated path inside the tree (no leading slash, no "." or ".."
// elements) and its bytes. Both views point at storage that outlives the tree, or that the tree
// keeps alive itself (see FileTree's `storage`).
struct File {
  std::string_view name;
  std::string_view data;
};

// An immutable tree of files; folders exist only as the paths between files. Constant after
// construction, so any thread may read it.
class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(std::vector<File> files);
  // A tree some of whose views point into `storage`, which the tree and every copy and Sub of it
  // share, so those bytes live as long as any of them.
  FileTree(std::vector<File> files, std::shared_ptr<const void> storage);

  // Looks `name` up: a file gives its bytes; a folder (including the root, ".") gives an empty
  // optional with *is_dir set; nothing there gives an empty optional with *is_dir clear.
  // `name` is a valid path as described for File, or ".".
  std::optional<std::string_view> Open(std::string_view name, bool* is_dir) const;

  // The sub-tree under folder `dir`; nullopt when `dir` is not a valid path (*error then says
  // why, as "sub DIR: invalid argument"). An existing but empty folder gives an empty tree.
  std::optional<FileTree> Sub(std::string_view dir, std::string* error) const;

  const std::vector<File>& files() const { return files_; }

 private:
  std::vector<File> files_;  // sorted by name
  std::shared_ptr<const void> storage_;
};

// True for "." and for slash-separated paths without empty, "." or ".." elements and without
// a leading or trailing slash.
bool ValidPath(std::string_view name);

// The files of internal/webui/static/, built into the executable, under the folder "static/".
const FileTree& files_static();

// The files of internal/webui/assets/ (local_assets.h), built into the executable, under the
// folder "assets/".
const FileTree& files_assets();

}  // namespace veltrane::webui
