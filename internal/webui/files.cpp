/*
 * Answers lookups in an in-memory file list kept sorted by name. Open binary-searches for an exact
 * file, then scans forward for a folder. Sub builds a tree of the files under a folder with that
 * prefix removed, sharing the same storage owner, and ValidPath is the path rule Sub enforces.
 */
#include "internal/webui/files.h"

#include <algorithm>

namespace veltrane::webui {

FileTree::FileTree(std::vector<File> files) : FileTree(std::move(files), nullptr) {}

FileTree::FileTree(std::vector<File> files, std::shared_ptr<const void> storage)
    : files_(std::move(files)), storage_(std::move(storage)) {
  // Open's lower_bound depends on this order; duplicate names are kept.
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return a.name < b.name; });
}

std::optional<std::string_view> FileTree::Open(std::string_view name, bool* is_dir) const {
  *is_dir = false;
  // The root is a folder even when the tree is empty.
  if (name == ".") {
    *is_dir = true;
    return std::nullopt;
  }
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const File& f, std::string_view n) { return f.name < n; });
  if (it != files_.end() && it->name == name) return it->data;
  // A folder: some file's name continues `name` with a slash. Such names sort after `name`,
  // and "name/" sorts before any other continuation that could come between.
  for (; it != files_.end() && it->name.substr(0, name.size()) == name; ++it) {
    if (it->name.size() > name.size() && it->name[name.size()] == '/') {
      *is_dir = true;
      break;
    }
  }
  return std::nullopt;
}

std::optional<FileTree> FileTree::Sub(std::string_view dir, std::string* error) const {
  if (!ValidPath(dir)) {
    *error = "sub " + std::string(dir) + ": invalid argument";
    return std::nullopt;
  }
  // The root gives a copy of the whole tree.
  if (dir == ".") return *this;
  std::vector<File> sub;
  for (const File& f : files_) {
    if (f.name.size() > dir.size() + 1 && f.name.substr(0, dir.size()) == dir &&
        f.name[dir.size()] == '/') {
      // Only the name's view is shortened and the bytes stay where they were, so passing storage_
      // keeps them alive; "static/css/a.css" under "static" becomes "css/a.css".
      sub.push_back({f.name.substr(dir.size() + 1), f.data});
    }
  }
  return FileTree(std::move(sub), storage_);
}

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace veltrane::webui
