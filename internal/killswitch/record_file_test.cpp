/*
 * Tests the record file functions against what a local user might plant: links, FIFOs,
 * directories, oversized or foreign files, and record directories that are links, another user's,
 * or writable by others. Each test builds its own temporary tree. It checks the exact refusal or
 * failure text and that files outside the record directory keep their contents. Further tests
 * cover a write, read and remove round trip, a directory that cannot be made, and the
 * per-namespace path.
 */
#include "internal/killswitch/record_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/killswitch/testing.h"

namespace veltrane::killswitch {
namespace {

using testing::TempDir;

// Whole contents of `path` as text. A missing file gives the empty string, because the failed
// stream yields no characters.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a local user may leave where root reads the record, and what root must make of it. Each
// runs in a fresh directory; `victim` is a file of someone else's that must never change.
TEST(RecordFile, PlantedRecordsAreRefusedUnreadAndLeftAlone) {
  // One planted state: how to make it, and the refusal ReadRecordFile must give for it.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& victim)> plant;
    std::string refused;
  };
  // One byte past kMaxRecordBytes (65536), so the fstat size check refuses the file before any
  // read.
  const std::string rules(kMaxRecordBytes + 1, '#');
  const Case kCases[] = {
      {"link to another file",
       [](const std::string& dir, const std::string& victim) {
         std::filesystem::create_symlink(victim, dir + "/record");
       },
       "a symbolic link"},
      {"link to /dev/zero",
       [](const std::string& dir, const std::string&) {
         std::filesystem::create_symlink("/dev/zero", dir + "/record");
       },
       "a symbolic link"},
      // Opened blocking, this would wait for a writer for ever.
      {"FIFO",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkfifo((dir + "/record").c_str(), 0600), 0);
       },
       "not a regular file"},
      {"directory",
       [](const std::string& dir, const std::string&) {
         std::filesystem::create_directory(dir + "/record");
       },
       "not a regular file"},
      {"larger than the bound",
       [&rules](const std::string& dir, const std::string&) {
         std::ofstream(dir + "/record") << rules;
       },
       "larger than 65536 bytes"},
      {"another user's file",
       [](const std::string& dir, const std::string&) {
         std::ofstream(dir + "/record") << "boot x\npolicy ACCEPT\n";
         // Changing a file's owner needs the privilege to give files away, so this case only
         // passes when the test runs as root.
         ASSERT_EQ(::chown((dir + "/record").c_str(), 65534, 65534), 0);
       },
       "owned by another user (uid 65534)"},
      {"directory others may write to",
       [](const std::string& dir, const std::string&) {
         // The record itself is fine here. The group and other write bits on its directory are
         // what UntrustedDir rejects, after fstatat has already found the record.
         std::ofstream(dir + "/record") << "boot x\npolicy ACCEPT\n";
         ::chmod(dir.c_str(), 0777);
       },
       "its directory DIR is writable by others"},
      {"directory of another user's",
       [](const std::string& dir, const std::string&) {
         std::ofstream(dir + "/record") << "boot x\npolicy ACCEPT\n";
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       "its directory DIR is owned by another user"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    const std::string dir = top.path() + "/d", victim = top.path() + "/victim";
    std::filesystem::create_directory(dir);
    std::ofstream(victim) << "someone else's";
    c.plant(dir, victim);
    RecordText got = ReadRecordFile(dir + "/record");
    std::string want = c.refused;
    // The per-case directory is known only at run time, so the "DIR" placeholder in the expected
    // text is replaced with it here.
    if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir);
    // Each planted case leaves something at the path, so it counts as found even though nothing
    // was read.
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.refused, want);
    EXPECT_TRUE(got.text.empty());
    EXPECT_EQ(Slurp(victim), "someone else's");
  }
}

TEST(RecordFile, DirectoryThatIsALinkIsNeitherReadNorWritten) {
  TempDir top;
  const std::string elsewhere = top.path() + "/elsewhere", dir = top.path() + "/veltrane";
  std::filesystem::create_directory(elsewhere);
  std::ofstream(elsewhere + "/record") << "boot x\npolicy ACCEPT\n";
  // The record directory is a link. OpenDir's O_NOFOLLOW then fails with ELOOP, which each of the
  // three functions turns into a failure.
  std::filesystem::create_directory_symlink(elsewhere, dir);

  RecordText got = ReadRecordFile(dir + "/record");
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.refused, "its directory " + dir + " is not a directory");
  EXPECT_EQ(WriteRecordFile(dir + "/record", "new"), dir + " is not a directory");
  // RemoveRecordFile passes through DirOpenFailure, and ELOOP is not ENOENT, so this is a failure
  // rather than "nothing there".
  EXPECT_NE(RemoveRecordFile(dir + "/record"), "");
  EXPECT_EQ(Slurp(elsewhere + "/record"), "boot x\npolicy ACCEPT\n");
  // Only the original record remains: the write created no temporary file in the link's target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), 1);
}

// The old fixed temporary name, planted as a link, was written through by root.
TEST(RecordFile, WriteReplacesWithoutFollowingPlantedNames) {
  TempDir top;
  const std::string dir = top.path() + "/veltrane", victim = top.path() + "/victim";
  const std::string record = dir + "/record";
  std::ofstream(victim) << "someone else's";

  // The directory is made, the engine's alone.
  ASSERT_EQ(WriteRecordFile(record, "first\n"), "");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Slurp(record), "first\n");

  // The planted fixed name is never used, because temporary names carry a ".tmp-" suffix and 16
  // hex digits.
  std::filesystem::create_symlink(victim, record + ".tmp");
  std::filesystem::remove(record);
  // renameat replaces this link itself, so the victim it points to keeps its contents.
  std::filesystem::create_symlink(victim, record);
  ASSERT_EQ(WriteRecordFile(record, "second\n"), "");
  EXPECT_EQ(Slurp(victim), "someone else's");
  EXPECT_FALSE(std::filesystem::is_symlink(record));
  EXPECT_EQ(Slurp(record), "second\n");
  // Nothing but the record and the planted name is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);

  RecordText got = ReadRecordFile(record);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.refused, "");
  EXPECT_EQ(got.text, "second\n");
  EXPECT_EQ(RemoveRecordFile(record), "");
  // After removal, fstatat gives ENOENT, which ReadRecordFile reports as not found with no
  // refusal.
  EXPECT_FALSE(ReadRecordFile(record).found);
  EXPECT_EQ(RemoveRecordFile(record), "");  // gone already: no failure
}

TEST(RecordFile, DirectoryThatCannotBeMadeIsAFailure) {
  TempDir top;
  // The parent "missing" does not exist either, and mkdir makes only the last component, so it
  // fails with ENOENT.
  const std::string record = top.path() + "/missing/veltrane/record";
  EXPECT_EQ(WriteRecordFile(record, "text"),
            "mkdir " + top.path() + "/missing/veltrane: no such file or directory");
  // Opening the missing directory gives ENOENT, which DirOpenFailure maps to empty, so the read
  // reports not found.
  EXPECT_FALSE(ReadRecordFile(record).found);
  EXPECT_EQ(WriteRecordFile("", "text"), "no record path (the network namespace cannot be told)");
  EXPECT_FALSE(ReadRecordFile("").found);
}

TEST(RecordFile, PathIsPerNetworkNamespace) {
  struct stat st;
  // The inode of the namespace link names the record, so the expected path is built from this same
  // stat.
  ASSERT_EQ(::stat("/proc/self/ns/net", &st), 0);
  EXPECT_EQ(LockdownRecordPath(),
            "/run/veltrane/killswitch-" + std::to_string(st.st_ino) + ".record");
}

}  // namespace
}  // namespace veltrane::killswitch
