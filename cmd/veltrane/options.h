// The engine's command line: one table of options, parsed by a pure function. With no arguments
// every option is off and the engine runs as it always has.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

// What the command line asked for. Every flag is off and every list empty unless given.
struct Options {
  bool route = false;             // send each new tunnel through the connected node
  bool forward_http = false;      // forward plain http:// proxy requests instead of the API's 404
  bool dashboard_api = false;     // the dashboard server answers the pages' /api/ requests
  bool help = false;              // print the usage on standard output and exit 0
  bool version = false;           // print the name and version and exit 0
  bool restore_firewall = false;  // only undo a lockdown a crashed run left in place, then exit
  // Route mode only: the nodes that may take over when the connected one fails, in order.
  std::vector<std::string> failover;
};

// The outcome of parsing: `error` is empty on success, else one line naming the first argument
// that is not an option of the table ("unknown option: --x"), a value an option cannot take
// ("--failover: empty node ID"), or options that do not go together ("--failover needs
// --route").
struct ParsedOptions {
  Options options;
  std::string error;
};

// Parses the arguments that follow the program name. Options may come in any order and more than
// once (a value option's last value counts); anything outside the table, positional arguments
// included, is an error. A value option takes its value as the next argument or after "=" in the
// same one ("--failover a,b", "--failover=a,b").
ParsedOptions ParseOptions(std::span<const std::string_view> args);

// The usage text: a synopsis and one line per option of the table, ending with a line feed.
std::string Usage();

// The program's name and version ("veltrane 1.2.3"), from the build.
std::string VersionText();

}  // namespace veltrane
