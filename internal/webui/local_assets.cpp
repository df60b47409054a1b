/*
 * Builds the tree the dashboard serves with its backend. Each page that a Replacement names has
 * its edits applied, and the asset tree is added under kAssetsDir. WithLocalAssets copies a page's
 * text on its first matching edit, applies every later edit to that copy, and requires each `from`
 * to occur exactly once. Unchanged pages stay views into `pages`. Changed texts and prefixed asset
 * names are kept in a deque shared with the resulting FileTree, so the views stay valid as long as
 * the tree does.
 */
#include "internal/webui/local_assets.h"

#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace veltrane::webui {
namespace {

// In `file`, the one occurrence of `from` becomes `to`.
struct Replacement {
  std::string_view file;
  std::string_view from;
  std::string to;
};

constexpr std::string_view kFonts = "/assets/fonts/fonts.css";
constexpr std::string_view kIcons = "/assets/fontawesome/css/all.min.css";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The worker's shell entries for the local copies: what a page loads from them. The TrueType
// fonts are left out: they are the icon style sheet's fallback for browsers without woff2.
std::string ShellEntries(const FileTree& assets) {
  std::string lines;
  for (const File& f : assets.files()) {
    // For an asset "fonts/fonts.css", this adds the line "  '/assets/fonts/fonts.css',\n".
    if (EndsWith(f.name, ".css") || EndsWith(f.name, ".woff2")) {
      lines += "  '/" + std::string(kAssetsDir) + "/" + std::string(f.name) + "',\n";
    }
  }
  return lines;
}

std::vector<Replacement> Replacements(const FileTree& assets) {
  auto href = [](std::string_view url) { return "href=\"" + std::string(url) + "\""; };
  // The sw.js edits insert "local-" after the opening quote of the cache name, and insert the
  // shell entries right after the array's opening line, ahead of the existing ones.
  return {
      {"index.html",
       "href=\"https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600;700&amp;"
       "family=JetBrains+Mono:wght@400;700&amp;family=Outfit:wght@400;500;600;700;800&amp;"
       "family=Roboto+Mono:wght@400;500;600;700&amp;display=swap\"",
       href(kFonts)},
      {"index.html",
       "href=\"https://cdnjs.cloudflare.com/ajax/libs/font-awesome/6.5.0/css/all.min.css\"",
       href(kIcons)},
      // The sign-in page was written against the icon library's 6.4.0; 6.5.0 has every class it
      // uses, so both pages share one copy.
      {"login.html",
       "href=\"https://cdnjs.cloudflare.com/ajax/libs/font-awesome/6.4.0/css/all.min.css\"",
       href(kIcons)},
      {"login.html",
       "href=\"https://fonts.googleapis.com/css2?family=Outfit:wght@300;400;500;600;700&amp;"
       "display=swap\"",
       href(kFonts)},
      {"sw.js", "const CACHE = '", "const CACHE = 'local-"},
      {"sw.js", "const SHELL = [\n", "const SHELL = [\n" + ShellEntries(assets)},
  };
}

}  // namespace

std::optional<FileTree> WithLocalAssets(const FileTree& pages, const FileTree& assets,
                                        std::string* error) {
  auto storage = std::make_shared<std::deque<std::string>>();
  std::vector<File> files;
  const std::vector<Replacement> replacements = Replacements(assets);
  // Counts the edits whose page was found; a page absent from `pages` leaves this short of
  // replacements.size().
  size_t made = 0;
  for (const File& page : pages.files()) {
    std::string text;
    for (const Replacement& r : replacements) {
      if (r.file != page.name) continue;
      ++made;
      // Copies the page on its first matching edit only, so later edits to the same page change
      // that copy.
      if (text.empty()) text = page.data;
      const size_t at = text.find(r.from);
      // A second search from at+1 catches a repeated `from`; a missing or repeated one fails the
      // whole tree.
      if (at == std::string::npos || text.find(r.from, at + 1) != std::string::npos) {
        *error =
            "local assets: " + std::string(page.name) + ": not exactly one " + std::string(r.from);
        return std::nullopt;
      }
      text.replace(at, r.from.size(), r.to);
    }
    if (text.empty()) {
      files.push_back(page);
    } else {
      // A deque keeps earlier elements in place when it grows, so the view returned by
      // emplace_back stays valid.
      files.push_back({page.name, storage->emplace_back(std::move(text))});
    }
  }
  if (made != replacements.size()) {
    *error = "local assets: a page to change is missing";
    return std::nullopt;
  }
  for (const File& f : assets.files()) {
    // Asset names gain the folder prefix, e.g. "fonts/fonts.css" becomes "assets/fonts/fonts.css".
    // The name string lives in the shared storage, and the data still points into `assets`.
    storage->push_back(std::string(kAssetsDir) + "/" + std::string(f.name));
    files.push_back({storage->back(), f.data});
  }
  return FileTree(std::move(files), std::move(storage));
}

}  // namespace veltrane::webui
