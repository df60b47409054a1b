/*
 * Runs ParseOptions, Usage and VersionText against the option table. The cases cover no arguments,
 * each flag alone and together, the single error line for anything outside the table, the failover
 * list and its need for --route, and the layout of the usage text. Table-driven cases pass their
 * arguments through Parse, then compare the error string or the parsed fields, labelling each
 * failure with its arguments.
 */
#include "cmd/veltrane/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrane {
namespace {

// Braced literals become a vector, which converts to the span ParseOptions takes and outlives the
// call.
ParsedOptions Parse(std::vector<std::string_view> args) { return ParseOptions(args); }

TEST(Options, NoArgumentsLeaveEverythingOff) {
  ParsedOptions p = Parse({});
  EXPECT_EQ(p.error, "");
  EXPECT_FALSE(p.options.route);
  EXPECT_FALSE(p.options.forward_http);
  EXPECT_FALSE(p.options.dashboard_api);
  EXPECT_FALSE(p.options.help);
  EXPECT_FALSE(p.options.version);
  EXPECT_TRUE(p.options.failover.empty());
}

TEST(Options, EachFlagSetsItsOwnField) {
  struct Case {
    std::vector<std::string_view> args;
    bool route, help, version;
  };
  // The last case shows that repeats and any order are accepted: --route given twice still leaves
  // one true field and no error.
  const Case kCases[] = {
      {{"--route"}, true, false, false},
      {{"--help"}, false, true, false},
      {{"--version"}, false, false, true},
      {{"--version", "--route", "--route"}, true, false, true},
  };
  for (const Case& c : kCases) {
    ParsedOptions p = Parse(c.args);
    // front() labels the failure; every case has at least one argument, so it is valid.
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
  // "--route=1" fails because only value options take "=", and "--ROUTE" shows that names match
  // case-sensitively. Parsing stops at the first bad argument, so "--x" is reported and "--y"
  // never is. The last two cases expect control bytes, NUL and DEL written as \xNN and a backslash
  // doubled; the explicit length 6 keeps the NUL inside the view.
  const Case kCases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      {{"--route", "-r"}, "unknown option: -r"},
      {{"--route=1"}, "unknown option: --route=1"},
      {{"--ROUTE"}, "unknown option: --ROUTE"},
      {{"route"}, "unexpected argument: route"},
      {{""}, "unexpected argument: "},
      {{"--help", "--x", "--y"}, "unknown option: --x"},
      // What reaches the terminal cannot drive it.
      {{"--\x1b]0;x\x07\r"}, "unknown option: --\\x1b]0;x\\x07\\x0d"},
      {{std::string_view("a\0b\\n\x7f", 6)}, "unexpected argument: a\\x00b\\\\n\\x7f"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Parse(c.args).error, c.error);
}

TEST(Options, FailoverTakesAListOfNodeIDsOnlyWithRoute) {
  using IDs = std::vector<std::string>;
  struct Case {
    std::vector<std::string_view> args;
    IDs failover;
    std::string error;
  };
  // A missing value, or a next argument starting with "--", fails before NodeList is called.
  // "--failover=" reaches NodeList with an empty value and fails on the empty ID, as do leading,
  // trailing or doubled commas. In "--failovers=a" the name before "=" is "--failovers", which is
  // not in the table.
  const Case kCases[] = {
      {{"--route", "--failover", "a,b"}, {"a", "b"}, ""},
      {{"--failover=a,b", "--route"}, {"a", "b"}, ""},
      {{"--route", "--failover", "only"}, {"only"}, ""},
      // IDs are taken as written: any byte but the comma.
      {{"--route", "--failover=us-east-1,A b,=x"}, {"us-east-1", "A b", "=x"}, ""},
      {{"--route", "--failover", "a", "--failover=b,c"}, {"b", "c"}, ""},  // the last one counts
      {{"--failover", "a,b"}, {}, "--failover needs --route"},
      {{"--failover=a", "--dashboard-api"}, {}, "--failover needs --route"},
      {{"--route", "--failover"}, {}, "option --failover needs a value: --failover ID,..."},
      {{"--route", "--failover", "--route"},
       {},
       "option --failover needs a value: --failover ID,..."},
      {{"--route", "--failover="}, {}, "--failover: empty node ID"},
      {{"--route", "--failover", ""}, {}, "--failover: empty node ID"},
      {{"--route", "--failover", "a,,b"}, {}, "--failover: empty node ID"},
      {{"--route", "--failover", "a,"}, {}, "--failover: empty node ID"},
      {{"--route", "--failover", ",a"}, {}, "--failover: empty node ID"},
      {{"--route", "--failover", "a", "b"}, {}, "unexpected argument: b"},
      {{"--route", "--Failover", "a"}, {}, "unknown option: --Failover"},
      {{"--route", "--failovers=a"}, {}, "unknown option: --failovers=a"},
  };
  for (const Case& c : kCases) {
    std::string args;
    for (std::string_view a : c.args) args += std::string(a) + " ";
    ParsedOptions p = Parse(c.args);
    EXPECT_EQ(p.error, c.error) << args;
    // Route is checked only on success, since every failover without --route is an error.
    if (c.error.empty()) {
      EXPECT_EQ(p.options.failover, c.failover) << args;
      EXPECT_TRUE(p.options.route) << args;
    }
  }
}

TEST(Options, UsageListsEveryOptionAndVersionNamesTheProgram) {
  const std::string usage = Usage();
  EXPECT_TRUE(usage.starts_with("Usage: veltrane ")) << usage;
  EXPECT_TRUE(usage.ends_with("\n"));
  for (const char* name : {"--route", "--forward-http", "--failover ID,...", "--dashboard-api",
                           "--help", "--version", "--restore-firewall"}) {
    // Two leading spaces and a trailing space match Usage's indent and its padding of at least two
    // spaces after each synopsis.
    EXPECT_NE(usage.find(std::string("  ") + name + " "), std::string::npos) << name;
  }
  // Each line between line feeds stays within 100 characters, however long the widest synopsis
  // makes the help column.
  size_t line_start = 0;
  for (size_t nl; (nl = usage.find('\n', line_start)) != std::string::npos; line_start = nl + 1) {
    EXPECT_LE(nl - line_start, 100u) << usage.substr(line_start, nl - line_start);
  }
  EXPECT_TRUE(VersionText().starts_with("veltrane ")) << VersionText();
  // Longer than the name and a space, so the version part is not empty.
  EXPECT_GT(VersionText().size(), std::string("veltrane ").size());
}

}  // namespace
}  // namespace veltrane
