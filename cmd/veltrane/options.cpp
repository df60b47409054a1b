#include "cmd/veltrane/options.h"

#include <algorithm>

#include "internal/common/hex.h"

namespace veltrane {
namespace {

// Stores an option in `o`: a flag ignores `value`, a value option checks it. Returns "" or why the
// value cannot be taken.
using Setter = std::string (*)(Options& o, std::string_view value);

// One row per option. A new option adds a field to Options and a row here; a value option names
// its value for the usage (a flag leaves it empty) and checks it in its setter.
struct OptionRow {
  std::string_view name;
  std::string_view value;
  Setter set;
  std::string_view help;
};

template <bool Options::*field>
std::string Flag(Options& o, std::string_view) {
  o.*field = true;
  return {};
}

std::string NodeList(Options& o, std::string_view value) {
  std::vector<std::string> ids;
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    const std::string_view id = value.substr(start, comma - start);
    if (id.empty()) return "--failover: empty node ID";
    ids.emplace_back(id);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  o.failover = std::move(ids);
  return {};
}

constexpr OptionRow kOptionTable[] = {
    {"--route", "", Flag<&Options::route>,
     "send each new tunnel through the node the engine is connected to"},
    {"--forward-http", "", Flag<&Options::forward_http>,
     "forward plain http:// proxy requests (without it they reach the control API)"},
    {"--failover", "ID,...", NodeList,
     "with --route: when the node fails, move to the first of these that answers"},
    {"--dashboard-api", "", Flag<&Options::dashboard_api>,
     "answer the dashboard's sign-in, health and connect requests from the engine"},
    {"--help", "", Flag<&Options::help>, "print this help and exit"},
    {"--version", "", Flag<&Options::version>, "print the name and version and exit"},
    {"--restore-firewall", "", Flag<&Options::restore_firewall>,
     "only undo a kill-switch lockdown that a crashed run left in place, then exit"},
};

const OptionRow* Find(std::string_view name) {
  auto row = std::find_if(std::begin(kOptionTable), std::end(kOptionTable),
                          [name](const OptionRow& r) { return r.name == name; });
  return row == std::end(kOptionTable) ? nullptr : row;
}

// How the option appears in the usage: "--failover ID[,ID...]".
std::string Synopsis(const OptionRow& row) {
  return std::string(row.name) + (row.value.empty() ? "" : " " + std::string(row.value));
}

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string_view> args) {
  ParsedOptions parsed;
  auto fail = [&parsed](std::string error) {
    parsed.error = std::move(error);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const size_t eq = arg.find('=');
    const OptionRow* row = Find(arg.substr(0, eq));
    // "--route=1" is no option of the table: only value options take "=".
    if (row && eq != std::string_view::npos && row->value.empty()) row = nullptr;
    if (!row) {
      return fail((arg.starts_with("-") ? "unknown option: " : "unexpected argument: ") +
                  EscapeControls(arg));
    }
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (!row->value.empty()) {
      if (i + 1 == args.size() || args[i + 1].starts_with("--")) {
        return fail("option " + std::string(row->name) + " needs a value: " + Synopsis(*row));
      }
      value = args[++i];
    }
    if (std::string error = row->set(parsed.options, value); !error.empty()) return fail(error);
  }
  if (!parsed.options.failover.empty() && !parsed.options.route) {
    return fail("--failover needs --route");
  }
  return parsed;
}

std::string Usage() {
  size_t width = 0;
  for (const OptionRow& row : kOptionTable) width = std::max(width, Synopsis(row).size());
  std::string text = "Usage: " VELTRANE_NAME " [option]...\nOptions:\n";
  for (const OptionRow& row : kOptionTable) {
    const std::string synopsis = Synopsis(row);
    text += "  " + synopsis + std::string(width - synopsis.size() + 2, ' ') +
            std::string(row.help) + "\n";
  }
  return text;
}

std::string VersionText() { return VELTRANE_NAME " " VELTRANE_VERSION; }

}  // namespace veltrane
