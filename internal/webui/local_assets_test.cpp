/*
 * Checks what WithLocalAssets makes of the built-in "static" pages and the "assets" tree. Requests
 * go straight through ServeHTTP, with no sockets. Pages, Assets and Local each build their tree
 * once on first use, Local on top of the other two, and every test reads from those shared trees.
 * The refusal test instead builds fresh page trees from altered copies of index.html. Resolve
 * follows a link the way a browser would, and Between cuts out the text between two markers; the
 * tests chain them to walk from pages to style sheets to fonts.
 */
#include "internal/webui/local_assets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/webui/handler.h"

namespace veltrane::webui {
namespace {

const FileTree& Pages() {
  // Built on the first call only; every later call and every test gets this same tree.
  static const FileTree pages = [] {
    std::string error;
    return *files_static().Sub("static", &error);
  }();
  return pages;
}
const FileTree& Assets() {
  static const FileTree assets = [] {
    std::string error;
    return *files_assets().Sub("assets", &error);
  }();
  return assets;
}
const FileTree& Local() {
  static const FileTree local = [] {
    std::string error;
    auto tree = WithLocalAssets(Pages(), Assets(), &error);
    // A failure shows up as a test failure carrying the error text. The tree is then left empty,
    // so later lookups fail instead of reading a half-built tree.
    EXPECT_TRUE(tree) << error;
    return tree.value_or(FileTree());
  }();
  return local;
}

// What a test reads from one answer; a header the answer lacks reads as an empty string.
struct Got {
  int status;
  std::string type;
  std::string length;
  std::string content_range;
  std::string body;
};

// Builds an HTTP/1.1 request head with a fixed Host and sets Range only when `range` is non-empty.
// The body is copied only when it has data, so a HEAD answer or an empty file gives "".
Got Get(const FileTree& root, std::string_view target, std::string_view method = "GET",
        std::string_view range = {}) {
  http::request_header<> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:8080");
  if (!range.empty()) req.set(http::field::range, range);
  Answer a;
  ServeHTTP(root, req, a);
  const auto& body = a.res.body();
  return {static_cast<int>(a.res.result_int()), std::string(a.res[http::field::content_type]),
          std::string(a.res[http::field::content_length]),
          std::string(a.res[http::field::content_range]),
          body.data() ? std::string(body.data(), body.size()) : std::string()};
}

// `url` as a browser reads it in a document at `base` (an absolute path).
std::string Resolve(std::string_view base, std::string_view url) {
  std::vector<std::string_view> parts;
  // Starts from the base's folder with its leading slash dropped, or from nothing for an absolute
  // url. Example: base "/assets/fonts/fonts.css" has its last slash at 13, so the path is
  // "assets/fonts/".
  std::string_view path = url.starts_with('/') ? "" : base.substr(1, base.rfind('/'));
  for (std::string_view rest : {path, url}) {
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      // ".." at the top stays at the root. Example: "../x.woff2" against "assets/fonts/" gives
      // "/assets/x.woff2".
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
    }
  }
  std::string out;
  // With no parts left the result is "", not "/".
  for (std::string_view part : parts) out += "/" + std::string(part);
  return out;
}

// Every stretch of `text` that follows an `open` and runs up to the next `close`.
std::vector<std::string> Between(std::string_view text, std::string_view open,
                                 std::string_view close) {
  std::vector<std::string> out;
  // The search resumes at the close, so matches never overlap; an open with no close after it ends
  // the scan and is not reported. Example: "url(a) url(b)" with "url(" and ")" gives {"a", "b"}.
  for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at)) {
    at += open.size();
    const size_t end = text.find(close, at);
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST(LocalAssets, PagesNameOnlyLocalStyleSheetsAndEveryFontTheyNameIsServed) {
  std::set<std::string> fonts;
  // Both pages are followed. The set gathers the fonts so that one named by several sheets is
  // fetched only once.
  for (std::string_view page : {"/", "/login.html"}) {
    Got got = Get(Local(), page);
    ASSERT_EQ(got.status, 200) << page;
    const std::vector<std::string> sheets =
        Between(got.body, "<link rel=\"stylesheet\" href=\"", "\"");
    EXPECT_GE(sheets.size(), 2u) << page;
    for (const std::string& href : sheets) {
      // An href holding "//" would name another host, either with a scheme or protocol-relative.
      EXPECT_EQ(href.find("//"), std::string::npos) << page << " names " << href;
      const std::string path = Resolve(page, href);
      Got sheet = Get(Local(), path);
      ASSERT_EQ(sheet.status, 200) << href;
      EXPECT_EQ(sheet.type, "text/css; charset=utf-8") << href;
      for (const std::string& url : Between(sheet.body, "url(", ")")) {
        // A ':' in a url() would mean a scheme, or a data: URL, instead of a path within the tree.
        EXPECT_EQ(url.find(':'), std::string::npos) << href << " names " << url;
        // Font urls are resolved against the sheet's own path, not the page's.
        fonts.insert(Resolve(path, url));
      }
    }
  }
  // The icon font's four faces in two formats, and the text families' woff2 files.
  EXPECT_GT(fonts.size(), 8u);
  for (const std::string& font : fonts) {
    Got got = Get(Local(), font);
    ASSERT_EQ(got.status, 200) << font;
    // Every font that does not end in .woff2 is expected to be a ttf.
    const bool woff2 = font.ends_with(".woff2");
    EXPECT_EQ(got.type, woff2 ? "font/woff2" : "font/ttf") << font;
    // Compares the first four bytes with the leading bytes expected of each format; a body shorter
    // than four bytes cannot match.
    EXPECT_EQ(got.body.substr(0, 4), woff2 ? "wOF2" : std::string("\0\1\0\0", 4)) << font;
  }
}

// Every family and weight the pages' font links asked for, in both subsets.
TEST(LocalAssets, FontSheetHoldsEachFamilyInTheWeightsThePagesAskFor) {
  struct Case {
    std::string family;
    std::vector<int> weights;
  };
  const Case kCases[] = {
      {"Inter", {400, 500, 600, 700}},
      {"JetBrains Mono", {400, 700}},
      {"Outfit", {300, 400, 500, 600, 700, 800}},  // 300 for the sign-in page
      {"Roboto Mono", {400, 500, 600, 700}},
  };
  // The rules are found by their minified spelling, with no spaces around ':' or '{'.
  const std::string css = Get(Local(), "/assets/fonts/fonts.css").body;
  std::set<std::string> have;
  const std::vector<std::string> rules = Between(css, "@font-face{", "}");
  for (const std::string& rule : rules) {
    const auto family = Between(rule, "font-family:'", "'");
    const auto weight = Between(rule, "font-weight:", ";");
    // The marker also requires the woff2 url to be followed directly by unicode-range.
    const auto src = Between(rule, "src:url(", ") format('woff2');unicode-range:");
    // The three lookups must come to three matches in all before their first entries are used.
    ASSERT_EQ(family.size() + weight.size() + src.size(), 3u) << rule;
    EXPECT_NE(rule.find("font-style:normal;"), std::string::npos) << rule;
    EXPECT_NE(rule.find("font-display:swap;"), std::string::npos) << rule;
    // The subset is read from the font file's name. Example key: a family, "400" and "latin-ext".
    const char* subset = src[0].find("-latin-ext-") != std::string::npos ? "latin-ext" : "latin";
    have.insert(family[0] + " " + weight[0] + " " + subset);
  }
  // The cross product of the cases: 16 family-weight pairs times two subsets, 32 keys.
  std::set<std::string> want;
  for (const Case& c : kCases) {
    for (int w : c.weights) {
      for (const char* subset : {"latin", "latin-ext"}) {
        want.insert(c.family + " " + std::to_string(w) + " " + subset);
      }
    }
  }
  EXPECT_EQ(have, want);
  // The sets hide a face declared twice; comparing the count of rules with the 32 keys catches it.
  EXPECT_EQ(rules.size(), want.size()) << "some rule repeated";
}

TEST(LocalAssets, OnlyThePagesAndTheWorkerChange) {
  bool is_dir = false;
  for (const File& f : Pages().files()) {
    auto local = Local().Open(f.name, &is_dir);
    ASSERT_TRUE(local) << f.name;
    const bool changed = f.name == "index.html" || f.name == "login.html" || f.name == "sw.js";
    // Every built-in file must still open in the local tree, and only the three named files may
    // differ in bytes.
    EXPECT_EQ(*local != f.data, changed) << f.name;
  }
  // The sum holds only if no asset shares a name with a page and nothing is dropped.
  EXPECT_EQ(Local().files().size(), Pages().files().size() + Assets().files().size());

  // The worker keeps a cache of its own and holds every style sheet and woff2 font in its shell.
  const std::string worker(*Local().Open("sw.js", &is_dir));
  const std::string built_in(*Pages().Open("sw.js", &is_dir));
  const auto local_cache = Between(worker, "const CACHE = '", "'");
  const auto plain_cache = Between(built_in, "const CACHE = '", "'");
  ASSERT_EQ(local_cache.size(), 1u);
  ASSERT_EQ(plain_cache.size(), 1u);
  // The cache names must differ, so the worker of one build never shares a cache with the other.
  EXPECT_NE(local_cache[0], plain_cache[0]);
  // The shell is taken as everything up to the first "];", that is, the worker's first array
  // literal.
  const std::string shell = worker.substr(0, worker.find("];"));
  size_t in_shell = 0;
  for (const File& f : Assets().files()) {
    const bool wanted = f.name.ends_with(".css") || f.name.ends_with(".woff2");
    // An asset counts as listed only as a quoted '/assets/<name>' string. Every css and woff2 file
    // must be listed, and no other asset may be.
    const bool listed = shell.find("'/assets/" + std::string(f.name) + "'") != std::string::npos;
    EXPECT_EQ(listed, wanted) << f.name;
    in_shell += listed;
  }
  EXPECT_GT(in_shell, 2u);
}

// The changed page's own size must drive Content-Length, both for HEAD and in a byte range.
TEST(LocalAssets, ChangedPageKeepsItsLengthForHeadAndRanges) {
  bool is_dir = false;
  const std::string page(*Local().Open("login.html", &is_dir));
  const std::string size = std::to_string(page.size());
  Got head = Get(Local(), "/login.html", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.length, size);
  EXPECT_EQ(head.body, "");
  Got tail = Get(Local(), "/login.html", "GET", "bytes=-10");
  EXPECT_EQ(tail.status, 206);
  // A suffix range of 10 bytes. Example: a 1000-byte page gives "bytes 990-999/1000".
  EXPECT_EQ(tail.content_range, "bytes " + std::to_string(page.size() - 10) + "-" +
                                    std::to_string(page.size() - 1) + "/" + size);
  EXPECT_EQ(tail.body, page.substr(page.size() - 10));
}

TEST(LocalAssets, RefusesPagesThatNoLongerReadAsExpected) {
  bool is_dir = false;
  // Uses the real built-in index.html, so the test follows that page's actual link.
  const std::string index(*Pages().Open("index.html", &is_dir));
  const std::string icons =
      "href=\"https://cdnjs.cloudflare.com/ajax/libs/font-awesome/6.5.0/css/all.min.css\"";
  ASSERT_NE(index.find(icons), std::string::npos);
  std::string without = index, twice = index;
  without.erase(without.find(icons), icons.size());
  // Inserts a second, complete link element ahead of the first, so the attribute appears twice.
  twice.insert(twice.find(icons), icons + ">\n<link rel=\"stylesheet\" ");

  struct Case {
    std::string name;
    std::string index;  // empty: no index.html at all
    std::string error;
  };
  const Case kCases[] = {
      {"link gone", without, "local assets: index.html: not exactly one " + icons},
      {"link twice", twice, "local assets: index.html: not exactly one " + icons},
      {"page gone", "", "local assets: a page to change is missing"},
  };
  for (const Case& c : kCases) {
    std::vector<File> files;
    // Each case starts from the built-in pages with index.html taken out, then adds that case's
    // version back if it has one.
    for (const File& f : Pages().files()) {
      if (f.name != "index.html") files.push_back(f);
    }
    if (!c.index.empty()) files.push_back({"index.html", c.index});
    std::string error;
    EXPECT_FALSE(WithLocalAssets(FileTree(files), Assets(), &error)) << c.name;
    // The error must match exactly, prefix included.
    EXPECT_EQ(error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::webui
