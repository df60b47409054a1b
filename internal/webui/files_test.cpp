#include "internal/webui/files.h"

#include <gtest/gtest.h>

namespace veltrane::webui {
namespace {

TEST(FileTree, OpenFindsFilesAndFolders) {
  FileTree tree({{"b.txt", "B"}, {"a/x.js", "X"}, {"a.b", "AB"}, {"a/deep/y", "Y"}});
  bool dir = false;
  EXPECT_EQ(tree.Open("b.txt", &dir), "B");
  EXPECT_FALSE(dir);
  EXPECT_EQ(tree.Open("a/deep/y", &dir), "Y");
  EXPECT_EQ(tree.Open("a.b", &dir), "AB");
  // Folders: the root, "a" (although "a.b" sorts between "a" and "a/..."), "a/deep".
  for (std::string_view folder : {".", "a", "a/deep"}) {
    EXPECT_FALSE(tree.Open(folder, &dir)) << folder;
    EXPECT_TRUE(dir) << folder;
  }
  for (std::string_view missing : {"c", "a/x", "a/deep/y/z", "b.txt/x", "a/dee"}) {
    EXPECT_FALSE(tree.Open(missing, &dir)) << missing;
    EXPECT_FALSE(dir) << missing;
  }
}

TEST(FileTree, SubTakesTheFolderAsRoot) {
  FileTree tree({{"static/app.js", "JS"}, {"static/img/a.png", "P"}, {"staticx", "no"},
                 {"other/f", "no"}});
  std::string error;
  auto sub = tree.Sub("static", &error);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->files().size(), 2u);
  bool dir = false;
  EXPECT_EQ(sub->Open("app.js", &dir), "JS");
  EXPECT_EQ(sub->Open("img/a.png", &dir), "P");
  EXPECT_FALSE(sub->Open("staticx", &dir));

  for (std::string_view bad : {"", "/static", "static/", "../static", "a//b", "./static"}) {
    EXPECT_FALSE(tree.Sub(bad, &error)) << bad;
    EXPECT_EQ(error, "sub " + std::string(bad) + ": invalid argument");
  }
}

}  // namespace
}  // namespace veltrane::webui
