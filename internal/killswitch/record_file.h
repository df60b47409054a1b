// The lockdown record's file: where it lives and the only ways the kill switch reads, writes and
// removes it. The engine runs as root, and a record from an older version sits in a working
// directory that may be a user's, so nothing here follows a final link, waits on a FIFO, reads
// without bound or writes through a name another user could have put in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::killswitch {

// The directory of the records, 0700 and the engine's own. /run is emptied at boot, which is
// exactly as long as a lockdown can outlive its engine.
inline constexpr char kRecordDir[] = "/run/veltrane";
// The record an older version kept in its working directory.
inline constexpr char kLegacyRecordPath[] = "killswitch.record";
// A record's bounds: a larger file is refused unread, one with more rules refused whole.
inline constexpr size_t kMaxRecordBytes = 64 * 1024;
inline constexpr size_t kMaxRecordRules = 64;

// This network namespace's record: /run/veltrane/killswitch-<inode of /proc/self/ns/net>.record,
// so engines in different namespaces (parallel tests, the service) never act on each other's
// lockdown. Empty when the namespace cannot be told (no /proc).
std::string LockdownRecordPath();

// What is at a record's path.
struct RecordText {
  bool found = false;   // something is there (or its directory is not one to trust)
  std::string refused;  // why it was not read: "a symbolic link", "not a regular file", ...
  std::string text;     // the whole file, when found and not refused
};

// Reads the record at `path`. Refused unread: a final link, anything but a regular file (a FIFO
// is opened without waiting), a file owned by another user than the process's, one larger than
// kMaxRecordBytes, one in a directory that is a link or that another user may write to. Nothing
// at the path (or no such directory, or an empty `path`) is not found.
RecordText ReadRecordFile(const std::string& path);

// Replaces the record at `path` whole: the text goes to a new file of a random name in the same
// directory (mode 0600), is flushed to disk, then renamed over the record. The directory is made
// (mode 0700) when missing, and must be the process user's, writable by nobody else and not a
// link. Empty on success, else why nothing was replaced ("mkdir /run/veltrane: read-only file
// system").
std::string WriteRecordFile(const std::string& path, std::string_view text);

// Removes the record at `path` (whatever it is, never what a link points to). Nothing there is no
// failure. Empty on success, else why.
std::string RemoveRecordFile(const std::string& path);

}  // namespace veltrane::killswitch
