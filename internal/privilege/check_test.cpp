#include "internal/privilege/check.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace veltrane::privilege {
namespace {

// Counts code points, which is what the box's columns are made of.
size_t Columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(Refusal, BoxShape) {
  const std::string& text = ErrInsufficientPrivileges();
  ASSERT_EQ(text.front(), '\n');
  ASSERT_NE(text.back(), '\n');
  std::vector<std::string> lines;
  std::stringstream in(text.substr(1));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 9u);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line 2 is one column short; every other line is 64 columns wide.
    EXPECT_EQ(Columns(lines[i]), i == 1 ? 63u : 64u) << lines[i];
  }
  EXPECT_EQ(
      lines[0], "╔" + [] {
        std::string s;
        for (int i = 0; i < 62; ++i) s += "═";
        return s;
      }() + "╗");
  EXPECT_EQ(lines[2], "║" + std::string(62, ' ') + "║");
  EXPECT_EQ(lines[1], "║  ✗ VELTRANE — INSUFFICIENT PRIVILEGES                       ║");
}

TEST(Gate, OnlyRealUidZeroPasses) {
  EXPECT_TRUE(IsPrivileged(0));
  EXPECT_FALSE(IsPrivileged(1));
  EXPECT_FALSE(IsPrivileged(65534));
  // The refusal is the same object every time.
  EXPECT_EQ(&ErrInsufficientPrivileges(), &ErrInsufficientPrivileges());
}

}  // namespace
}  // namespace veltrane::privilege
