// The dashboard without outside style sheets. With its own backend (--dashboard-api) the dashboard
// serves local copies of the icon library and of the web fonts its pages use (internal/webui/
// assets/, made by scripts/gen-webfonts.js) under /assets/, and the pages name those copies
// instead of the sites they come from, so a page looks the same with no network at all. Only the
// pages' looks are covered: the IP-echo services the dashboard script asks stay outside, since
// asking them is their job.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/webui/files.h"

namespace veltrane::webui {

// Where the local copies are served: `assets` lands under this folder of the served tree.
inline constexpr std::string_view kAssetsDir = "assets";

// The tree the dashboard serves with its backend: `pages` (the built-in "static" sub-tree) with
//   index.html, login.html  each outside style sheet link pointing at its copy under /assets/;
//   sw.js                   a cache name of its own, so that a worker never answers with a page
//                           stored while the other kind was served, and every style sheet and
//                           woff2 font of `assets` in its shell, so the pages keep their looks
//                           offline;
// and `assets` under kAssetsDir. The tree holds the changed files' bytes itself; every other view
// points into `pages` and `assets`. Without its backend the dashboard serves `pages` as they are.
// Fails (nullopt, *error "local assets: FILE: ...") when a page no longer holds exactly one of
// what is to be replaced in it. Pure; any thread.
std::optional<FileTree> WithLocalAssets(const FileTree& pages, const FileTree& assets,
                                        std::string* error);

}  // namespace veltrane::webui
