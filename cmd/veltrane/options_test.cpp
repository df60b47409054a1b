#include "cmd/veltrane/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrane {
namespace {

ParsedOptions Parse(std::vector<std::string_view> args) { return ParseOptions(args); }

TEST(Options, NoArgumentsLeaveEverythingOff) {
  ParsedOptions p = Parse({});
  EXPECT_EQ(p.error, "");
  EXPECT_FALSE(p.options.route);
  EXPECT_FALSE(p.options.forward_http);
  EXPECT_FALSE(p.options.dashboard_api);
  EXPECT_FALSE(p.options.help);
  EXPECT_FALSE(p.options.version);
}

TEST(Options, EachFlagSetsItsOwnField) {
  struct Case {
    std::vector<std::string_view> args;
    bool route, help, version;
  };
  const Case kCases[] = {
      {{"--route"}, true, false, false},
      {{"--help"}, false, true, false},
      {{"--version"}, false, false, true},
      {{"--version", "--route", "--route"}, true, false, true},
  };
  for (const Case& c : kCases) {
    ParsedOptions p = Parse(c.args);
    EXPECT_EQ(p.error, "") << c.args.front();
    EXPECT_EQ(p.options.route, c.route) << c.args.front();
    EXPECT_EQ(p.options.help, c.help) << c.args.front();
    EXPECT_EQ(p.options.version, c.version) << c.args.front();
    EXPECT_FALSE(p.options.dashboard_api) << c.args.front();
  }
  ParsedOptions both = Parse({"--dashboard-api", "--route"});
  EXPECT_TRUE(both.options.dashboard_api);
  EXPECT_TRUE(both.options.route);
  EXPECT_FALSE(both.options.forward_http);
  ParsedOptions forward = Parse({"--forward-http"});
  EXPECT_TRUE(forward.options.forward_http);
  EXPECT_FALSE(forward.options.route);
}

TEST(Options, AnythingOutsideTheTableIsOneErrorLine) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  const Case kCases[] = {
      {{"--bogus"}, "unknown option: --bogus"},          {{"--route", "-r"}, "unknown option: -r"},
      {{"--route=1"}, "unknown option: --route=1"},      {{"--ROUTE"}, "unknown option: --ROUTE"},
      {{"route"}, "unexpected argument: route"},         {{""}, "unexpected argument: "},
      {{"--help", "--x", "--y"}, "unknown option: --x"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Parse(c.args).error, c.error);
}

TEST(Options, UsageListsEveryOptionAndVersionNamesTheProgram) {
  const std::string usage = Usage();
  EXPECT_TRUE(usage.starts_with("Usage: veltrane ")) << usage;
  EXPECT_TRUE(usage.ends_with("\n"));
  for (const char* name : {"--route", "--forward-http", "--dashboard-api", "--help", "--version",
                           "--restore-firewall"}) {
    EXPECT_NE(usage.find(std::string("  ") + name + " "), std::string::npos) << name;
  }
  EXPECT_TRUE(VersionText().starts_with("veltrane ")) << VersionText();
  EXPECT_GT(VersionText().size(), std::string("veltrane ").size());
}

}  // namespace
}  // namespace veltrane
