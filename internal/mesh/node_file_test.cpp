/*
 * Tests the node file's text, decoding and disk handling. They cover the exact default text and
 * its round trip through ParseNodes, what the decoder accepts and what makes it reject the whole
 * file, and how credentials load without failing the file. In a fresh temporary folder per test,
 * they check how the file is read, created, left alone and judged by its read bits.
 */
#include "internal/mesh/node_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/mesh/defaults.h"

namespace veltrane::mesh {
namespace {

namespace fs = std::filesystem;

TEST(NodeFile, DefaultTextCharacterForCharacter) {
  const std::string want =
      "[\n"
      "\t\t\t{\"ID\": \"us-east-1\", \"Host\": \"serveo.net\", \"Port\": 443, \"Type\": \"HTTPS\", "
      "\"Region\": \"US-East (Free Fast Node)\", \"Alive\": true, \"Latency\": 45},\n"
      "\t\t\t{\"ID\": \"eu-central-1\", \"Host\": \"9.9.9.9\", \"Port\": 80, \"Type\": \"HTTP\", "
      "\"Region\": \"EU-Frankfurt (Free Node)\", \"Alive\": true, \"Latency\": 78},\n"
      "\t\t\t{\"ID\": \"ap-tokyo-1\", \"Host\": \"8.8.8.8\", \"Port\": 53, \"Type\": \"SOCKS5\", "
      "\"Region\": \"JP-Tokyo (DNS Proxy)\", \"Alive\": true, \"Latency\": 110},\n"
      "\t\t\t{\"ID\": \"cf-warp-1\", \"Host\": \"1.1.1.1\", \"Port\": 443, \"Type\": \"HTTPS\", "
      "\"Region\": \"Cloudflare WARP (Auto-Detect)\", \"Alive\": true, \"Latency\": 12}\n"
      "\t\t]";
  EXPECT_EQ(DefaultNodesText(), want);
  // The kill switch's target must stay the third default node's host.
  EXPECT_STREQ(kKillSwitchTarget, "8.8.8.8");

  NodeList list = ParseNodes(DefaultNodesText());
  ASSERT_EQ(list.error, "");
  ASSERT_EQ(list.nodes.size(), 4u);
  // Node's brace order is ID, Host, Port, Type, Region, Latency, Loss, Alive, Failures. The
  // default text sets Alive true and leaves Loss and Failures zero.
  EXPECT_EQ(list.nodes[2],
            (Node{"ap-tokyo-1", "8.8.8.8", 53, "SOCKS5", "JP-Tokyo (DNS Proxy)", 110, 0, true, 0}));
}

TEST(NodeFile, ParseAcceptsWhatTheFileMayHold) {
  struct Case {
    std::string text;
    size_t count;
  };
  const Case kCases[] = {
      {"[]", 0},
      {"null", 0},
      {" \n\t[ ]\r\n", 0},
      {R"([{"ID":"a"},{"ID":"a"}])", 2},  // both counted; the registry keeps the later one
      {R"([null])", 1},
      {R"([{"ID":"a","Port":-1},{"ID":"b","Port":70000}])", 2},
  };
  // Each case must decode with no error to its count. "null" and an empty array with whitespace
  // around it give none, and Ports of -1 and 70000 still decode.
  for (const auto& c : kCases) {
    NodeList list = ParseNodes(c.text);
    EXPECT_EQ(list.error, "") << c.text;
    EXPECT_EQ(list.nodes.size(), c.count) << c.text;
  }

  // Lower-case keys load like the field names; extra keys are dropped; absent health fields are
  // zero; Loss takes any number.
  NodeList list = ParseNodes(
      R"([{"id":"x","host":"h","PORT":8080,"Comment":"ignored","Loss":0.5},{"ID":"y","Loss":1e-7}])");
  ASSERT_EQ(list.error, "");
  ASSERT_EQ(list.nodes.size(), 2u);
  // Keys in any letter case match, the Comment key is dropped, and Type and Region, not given,
  // stay empty.
  EXPECT_EQ(list.nodes[0], (Node{"x", "h", 8080, "", "", 0, 0.5, false, 0}));
  // 1e-7 must come back in exponent form rather than as a long fixed decimal.
  EXPECT_NE(NodeJSON(list.nodes[1]).find("\"Loss\":1e-7,"), std::string::npos);
}

// Credentials load whatever their values: a value that is not a string is the node's problem,
// not the file's. Their texts never reach the node's JSON.
TEST(NodeFile, CredentialsNeverFailTheFile) {
  struct Case {
    std::string members;  // the node's members after "ID"
    Credentials want;
    bool passwords;
  };
  // A 300-byte name and an embedded NUL are kept as read.
  const std::string long_name(300, 'u');
  const Case kCases[] = {
      {R"("Username":"alice","Password":"s3cret")", {"alice", "s3cret", ""}, true},
      {R"("username":"alice","PASSWORD":"s3cret")", {"alice", "s3cret", ""}, true},
      {R"("Username":"alice")", {"alice", "", ""}, false},
      {R"("Username":"alice","Password":"")", {"alice", "", ""}, false},
      {R"("Username":null,"Password":null)", {"", "", ""}, false},
      // Lengths and bytes are judged where they are sent; the file keeps them as they are.
      {R"("Username":")" + long_name + R"(","Password":"a\u0000b")",
       {long_name, std::string("a\0b", 3), ""},
       true},
      {R"("Username":"a:b","Password":"p")", {"a:b", "p", ""}, true},
      {R"("Username":7,"Password":"p")", {"", "p", "node user name is not a string"}, true},
      {R"("Username":"alice","Password":12345)",
       {"alice", "", "node password is not a string"},
       true},
      {R"("Username":["a"],"Password":{"p":1})", {"", "", "node user name is not a string"}, true},
      {R"("Password":false)", {"", "", "node password is not a string"}, true},
  };
  for (const Case& c : kCases) {
    // A plain node follows the one under test, so a credentials problem must leave its neighbour
    // whole.
    const std::string text =
        R"([{"ID":"n","Port":1,)" + c.members + R"(},{"ID":"other","Port":2}])";
    NodeList list = ParseNodes(text);
    ASSERT_EQ(list.error, "") << text;
    ASSERT_EQ(list.nodes.size(), 2u) << text;
    EXPECT_EQ(list.nodes[0].credentials, c.want) << text;
    EXPECT_EQ(list.nodes[1], (Node{"other", "", 2, "", "", 0, 0, false, 0})) << text;
    EXPECT_EQ(list.passwords, c.passwords) << text;
    // Comparing with a node that has no credentials shows that NodeJSON writes none of them.
    EXPECT_EQ(NodeJSON(list.nodes[0]), NodeJSON(Node{"n", "", 1, "", "", 0, 0, false, 0})) << text;
  }
}

TEST(NodeFile, ParseRejectsTheWholeFile) {
  // Each text fails for its own reason: empty input, Port as a string or with a fraction, Alive as
  // a number, a byte order mark, a comment, a trailing comma, two top-level values, an object or
  // string at the top, or an element that is not an object.
  const std::string kBad[] = {
      "",
      "[{\"ID\":\"a\",\"Port\":\"443\"}]",
      "[{\"ID\":\"a\",\"Port\":443.0}]",
      "[{\"ID\":\"a\",\"Alive\":1}]",
      "\xef\xbb\xbf[]",
      "[] // comment",
      "[{\"ID\":\"a\"},]",
      "[{\"ID\":\"a\",}]",
      "[] []",
      "{}",
      "\"nodes\"",
      "[\"a\"]",
  };
  for (const auto& text : kBad) {
    NodeList list = ParseNodes(text);
    EXPECT_NE(list.error, "") << text;
    EXPECT_TRUE(list.nodes.empty()) << text;
  }
  // The error texts name the type and field in the decoder's wording.
  EXPECT_EQ(ParseNodes("").error, "unexpected end of JSON input");
  EXPECT_EQ(ParseNodes("[{\"Port\":\"443\"}]").error,
            "json: cannot unmarshal string into field Node.Port of type int64");
}

// Each test gets its own folder from mkdtemp, with configs/nodes.json inside not yet created.
// TearDown removes the folder with everything in it.
class NodeFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nodefile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/configs";
    path_ = dir_ + "/nodes.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_, dir_, path_;
};

TEST_F(NodeFileOnDisk, CreatedWhenNothingIsThere) {
  EXPECT_FALSE(ReadNodeFile(path_).has_value());
  // A fixed umask of 022 makes the expected modes 0755 and 0644 exact.
  const mode_t old = ::umask(022);
  CreateNodeFile(dir_, path_, "TEXT");
  ::umask(old);
  EXPECT_EQ(ReadNodeFile(path_), "TEXT");
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Missing parents are created too.
  const std::string deep = root_ + "/a/b/c";
  CreateNodeFile(deep, deep + "/n.json", "X");
  EXPECT_EQ(ReadNodeFile(deep + "/n.json"), "X");
}

TEST_F(NodeFileOnDisk, AnythingAlreadyThereIsLeftAlone) {
  // A folder in place of the file: unreadable, and nothing is written.
  fs::create_directories(path_);
  // A folder at the path opens but fails to read, so it reads as nothing.
  EXPECT_FALSE(ReadNodeFile(path_).has_value());
  CreateNodeFile(dir_, path_, "TEXT");
  EXPECT_TRUE(fs::is_directory(path_));
  fs::remove(path_);

  // An existing file keeps its content, whatever it holds.
  { std::ofstream(path_) << "[1,"; }
  CreateNodeFile(dir_, path_, "TEXT");
  EXPECT_EQ(ReadNodeFile(path_), "[1,");
  fs::remove(path_);

  // A dangling link is something, too: its target is not created.
  const std::string target = root_ + "/elsewhere.json";
  // lstat sees the link itself, so nothing is created. Reading follows the link to the absent
  // target and gets nothing.
  fs::create_symlink(target, path_);
  CreateNodeFile(dir_, path_, "TEXT");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(ReadNodeFile(path_).has_value());
}

TEST_F(NodeFileOnDisk, ReadableByOthersLooksAtGroupAndOtherReadBits) {
  fs::create_directories(dir_);
  { std::ofstream(path_) << "[]"; }
  for (mode_t mode : {0644, 0640, 0604, 0444}) {
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    EXPECT_TRUE(ReadableByOthers(path_)) << std::oct << mode;
  }
  // 0622 carries group and other write bits but no read bit, so it counts as private.
  for (mode_t mode : {0600, 0400, 0622, 0700}) {
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    EXPECT_FALSE(ReadableByOthers(path_)) << std::oct << mode;
  }
  // A path that cannot be stat'ed counts as not readable by others.
  EXPECT_FALSE(ReadableByOthers(root_ + "/absent.json"));
}

TEST_F(NodeFileOnDisk, EmptyFileReadsAsEmptyText) {
  fs::create_directories(dir_);
  { std::ofstream(path_) << ""; }
  // An empty file gives empty text rather than nothing, so it can be told apart from an absent
  // file.
  EXPECT_EQ(ReadNodeFile(path_), "");
}

}  // namespace
}  // namespace veltrane::mesh
