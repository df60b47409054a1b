// The dashboard server's request path: any bytes a client may send on one connection, served as
// an accepted connection is (see exchange.h), over the built-in files. Whatever arrives, the
// connection ends, no fault escapes, and every byte sent back belongs to answers that begin with
// an HTTP/1.x status line.
#include "fuzz/exchange.h"
#include "internal/webui/server.h"

namespace veltrane::fuzz {
namespace {

std::shared_ptr<const webui::FileTree> Root() {
  static auto* root = [] {
    std::string error;
    auto sub = webui::files_static().Sub("static", &error);
    Require(sub.has_value(), "built-in file tree", error);
    return new std::shared_ptr<const webui::FileTree>(
        std::make_shared<const webui::FileTree>(std::move(*sub)));
  }();
  return *root;
}

}  // namespace

int TestOneInput(std::span<const uint8_t> data) {
  if (data.empty()) return kReject;
  const Outcome o =
      Exchange(data, [](tcp::socket s, Logger) { return webui::ServeConn(std::move(s), Root()); });
  const std::string_view r = o.reply;
  Require(r.empty() || r.starts_with("HTTP/1.1 ") || r.starts_with("HTTP/1.0 "),
          "answer without a status line", r.substr(0, 200));
  Require(o.lines.empty(), "the dashboard server logged a request",
          o.lines.empty() ? "" : o.lines[0]);
  return 0;
}

}  // namespace veltrane::fuzz
