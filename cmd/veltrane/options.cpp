#include "cmd/veltrane/options.h"

#include <algorithm>

namespace veltrane {
namespace {

// One row per option. A new option adds a field to Options and a row here.
struct OptionRow {
  std::string_view name;
  bool Options::*flag;
  std::string_view help;
};

constexpr OptionRow kOptionTable[] = {
    {"--route", &Options::route,
     "send each new tunnel through the node the engine is connected to"},
    {"--forward-http", &Options::forward_http,
     "forward plain http:// proxy requests (without it they reach the control API)"},
    {"--dashboard-api", &Options::dashboard_api,
     "answer the dashboard's sign-in, health and connect requests from the engine"},
    {"--help", &Options::help, "print this help and exit"},
    {"--version", &Options::version, "print the name and version and exit"},
    {"--restore-firewall", &Options::restore_firewall,
     "only undo a kill-switch lockdown that a crashed run left in place, then exit"},
};

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string_view> args) {
  ParsedOptions parsed;
  for (std::string_view arg : args) {
    auto row = std::find_if(std::begin(kOptionTable), std::end(kOptionTable),
                            [arg](const OptionRow& r) { return r.name == arg; });
    if (row == std::end(kOptionTable)) {
      parsed.error =
          (arg.starts_with("-") ? "unknown option: " : "unexpected argument: ") + std::string(arg);
      return parsed;
    }
    parsed.options.*(row->flag) = true;
  }
  return parsed;
}

std::string Usage() {
  size_t width = 0;
  for (const OptionRow& row : kOptionTable) width = std::max(width, row.name.size());
  std::string text = "Usage: " VELTRANE_NAME " [option]...\nOptions:\n";
  for (const OptionRow& row : kOptionTable) {
    text += "  " + std::string(row.name) + std::string(width - row.name.size() + 2, ' ') +
            std::string(row.help) + "\n";
  }
  return text;
}

std::string VersionText() { return VELTRANE_NAME " " VELTRANE_VERSION; }

}  // namespace veltrane
