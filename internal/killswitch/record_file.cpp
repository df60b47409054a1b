#include "internal/killswitch/record_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "internal/common/errno_text.h"
#include "internal/common/fd.h"

namespace veltrane::killswitch {

namespace {

std::string Errno(int err) { return ErrnoText(error_code(err, boost::system::system_category())); }

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// `path` split into its directory ("." when it has none) and its last component.
std::pair<std::string, std::string> Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Opens the directory `dir` without following a link in its place: its descriptor, or -1 with
// errno set.
int OpenDir(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Why the open directory `fd` is not one the process may keep its record in: another user's, or
// writable by others. Empty when it is.
std::string UntrustedDir(int fd, const std::string& dir) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "stat " + dir + ": " + Errno(errno);
  if (st.st_uid != ::geteuid()) return "its directory " + dir + " is owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "its directory " + dir + " is writable by others";
  return "";
}

// Why a failed open of a record directory is not simply "nothing there"; empty when it is.
std::string DirOpenFailure(int err, const std::string& dir) {
  if (err == ENOENT) return "";
  if (err == ELOOP || err == ENOTDIR) return "its directory " + dir + " is not a directory";
  return "open " + dir + ": " + Errno(err);
}

// A fresh name beside `name`, unlikely to be guessed: `name`.tmp-<16 hex digits>.
std::string TempName(const std::string& name) {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without randomness O_EXCL still keeps a planted name from being written through.
    const auto now = static_cast<unsigned long long>(::getpid()) ^
                     static_cast<unsigned long long>(::time(nullptr));
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = name + ".tmp-";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::string LockdownRecordPath() {
  struct stat st;
  if (::stat("/proc/self/ns/net", &st) != 0) return "";
  return std::string(kRecordDir) + "/killswitch-" + std::to_string(st.st_ino) + ".record";
}

RecordText ReadRecordFile(const std::string& path) {
  RecordText out;
  if (path.empty()) return out;
  const auto [dir, name] = Split(path);
  Fd dir_fd(OpenDir(dir));
  if (dir_fd.get() < 0) {
    out.refused = DirOpenFailure(errno, dir);
    out.found = !out.refused.empty();
    return out;
  }
  struct stat st;
  if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return out;
    out.found = true;
    out.refused = "stat: " + Errno(errno);
    return out;
  }
  out.found = true;
  if (out.refused = UntrustedDir(dir_fd.get(), dir); !out.refused.empty()) return out;
  // O_NONBLOCK: a FIFO put in its place must not hold the open until a writer comes.
  Fd fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    out.refused = errno == ELOOP ? "a symbolic link" : "open: " + Errno(errno);
    return out;
  }
  if (::fstat(fd.get(), &st) != 0) {
    out.refused = "stat: " + Errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.refused = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    out.refused = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  } else if (st.st_size > static_cast<off_t>(kMaxRecordBytes)) {
    out.refused = "larger than " + std::to_string(kMaxRecordBytes) + " bytes";
  }
  if (!out.refused.empty()) return out;
  // The size was looked at before the read; the read is bounded all the same, since the file may
  // grow in between.
  std::string text(kMaxRecordBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.refused = "read: " + Errno(errno);
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxRecordBytes) {
    out.refused = "larger than " + std::to_string(kMaxRecordBytes) + " bytes";
    return out;
  }
  text.resize(got);
  out.text = std::move(text);
  return out;
}

std::string WriteRecordFile(const std::string& path, std::string_view text) {
  if (path.empty()) return "no record path (the network namespace cannot be told)";
  const auto [dir, name] = Split(path);
  Fd dir_fd(OpenDir(dir));
  if (dir_fd.get() < 0 && errno == ENOENT) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return "mkdir " + dir + ": " + Errno(errno);
    }
    dir_fd.reset(OpenDir(dir));
  }
  if (dir_fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return dir + " is not a directory";
    return "open " + dir + ": " + Errno(err);
  }
  if (std::string why = UntrustedDir(dir_fd.get(), dir); !why.empty()) return why;

  std::string tmp;
  Fd fd(-1);
  // O_EXCL and O_NOFOLLOW: a name that is already taken, link or not, is never written through.
  for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
    tmp = TempName(name);
    fd.reset(::openat(dir_fd.get(), tmp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  if (fd.get() < 0) return "create " + dir + "/" + tmp + ": " + Errno(errno);
  std::string why;
  if (!WriteAll(fd.get(), text)) {
    why = "write: " + Errno(errno);
  } else if (::fsync(fd.get()) != 0) {
    why = "fsync: " + Errno(errno);
  } else if (::renameat(dir_fd.get(), tmp.c_str(), dir_fd.get(), name.c_str()) != 0) {
    why = "rename to " + path + ": " + Errno(errno);
  }
  if (!why.empty()) {
    ::unlinkat(dir_fd.get(), tmp.c_str(), 0);
    return why;
  }
  // The rename itself reaches the disk with the directory.
  ::fsync(dir_fd.get());
  return "";
}

std::string RemoveRecordFile(const std::string& path) {
  if (path.empty()) return "";
  const auto [dir, name] = Split(path);
  Fd dir_fd(OpenDir(dir));
  if (dir_fd.get() < 0) return DirOpenFailure(errno, dir);
  if (::unlinkat(dir_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return "remove " + path + ": " + Errno(errno);
  }
  return "";
}

}  // namespace veltrane::killswitch
