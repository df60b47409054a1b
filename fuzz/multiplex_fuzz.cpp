// The proxy port's first-byte dispatch with the HTTP request-head path: any bytes a client may
// send, served by multiplex as an accepted connection is (see exchange.h). Whatever arrives, the
// engine answers only with its protocol's fixed replies, never lets a fault escape a handler, and
// logs an unknown first byte as such.
#include <cstdio>

#include "fuzz/api_check.h"
#include "fuzz/exchange.h"
#include "fuzz/proxy_context.h"
#include "internal/proxy/http.h"
#include "internal/proxy/listener.h"

namespace veltrane::fuzz {
namespace {

void CheckHTTP(const Outcome& o) {
  const std::string_view r = o.reply;
  if (r.empty()) {
    Require(LoggedPrefix(o, "[HTTP] Request read error: "),
            "HTTP connection closed without a reason");
  } else if (r == proxy::kHTTPMethodNotAllowed) {
    Require(LoggedPrefix(o, "[HTTP] Unsupported method: ") &&
                !Logged(o, "[HTTP] Unsupported method: CONNECT"),
            "405 without its line, or for CONNECT");
  } else if (r == proxy::kHTTPBadGateway) {
    Require(LoggedPrefix(o, "[HTTP] CONNECT → ") && LoggedPrefix(o, "[HTTP] Dial failed "),
            "502 without its lines");
  } else {
    Require(r.starts_with(proxy::kHTTPEstablished), "HTTP answer is none of the three replies", r);
  }
}

}  // namespace

int TestOneInput(std::span<const uint8_t> data) {
  if (data.empty()) return kReject;
  const Outcome o = Exchange(data, [](tcp::socket s, Logger log) {
    return proxy::multiplex(std::move(s), NewContext(kDialTimeout, std::move(log)));
  });
  for (const std::string& line : o.lines) {
    Require(!IsPanicLine(line), "fault in a handler", line);
  }
  if (data.size() == 1) {
    Require(o.reply.empty() && o.lines.empty(), "answer or line for a silent client", o.reply);
    return 0;
  }
  const uint8_t first = data[1];
  switch (first) {
    case 0x04:
      Require(o.reply.empty() || o.reply[0] == '\x00', "SOCKS4 answer", o.reply);
      break;
    case 0x05:
      Require(o.reply.empty() || o.reply[0] == '\x05', "SOCKS5 answer", o.reply);
      break;
    case 'C':
      CheckHTTP(o);
      break;
    case 'G':
    case 'O':
    case 'P':
      CheckAPIResponse(o.reply);
      break;
    default: {
      char line[64];
      std::snprintf(line, sizeof line, "[PROXY] Unknown protocol starting with byte: 0x%02x",
                    first);
      Require(o.reply.empty(), "answer to an unknown protocol", o.reply);
      Require(o.lines.size() == 1 && o.lines[0] == line, "unknown-protocol line");
    }
  }
  return 0;
}

}  // namespace veltrane::fuzz
