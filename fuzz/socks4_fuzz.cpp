// The SOCKS4 and SOCKS4a request decoder, pure and through the handler: the header decoder must
// give back the bytes it was handed, and the handler, driven as a client would drive it (see
// exchange.h), must answer exactly as the request's bytes say: silence for a short or foreign
// request, 0x5B for another command or an overlong host name, and for a CONNECT the destination
// read from the bytes, then one 8-byte reply.
#include <cstdio>

#include "fuzz/exchange.h"
#include "fuzz/proxy_context.h"
#include "internal/dial/socket.h"
#include "internal/proxy/socks4.h"

namespace veltrane::fuzz {
namespace {

const std::string kRejected("\x00\x5b\x00\x00\x00\x00\x00\x00", 8);

void CheckHeader(std::span<const uint8_t> b) {
  std::array<uint8_t, 8> raw{};
  std::copy_n(b.begin(), 8, raw.begin());
  const proxy::SOCKS4Header h = proxy::DecodeSOCKS4Header(raw);
  Require(h.version == b[0] && h.command == b[1], "header version or command");
  Require(h.port == (b[2] << 8 | b[3]), "header port is not big-endian");
  Require(std::equal(h.ip.begin(), h.ip.end(), b.begin() + 4), "header address");
  Require(h.IsSOCKS4a() == (b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] != 0), "4a detection");
}

void CheckConnect(const Outcome& o, const std::string& host, uint16_t port) {
  const std::string line = "[SOCKS4] CONNECT → " + dial::JoinHostPort(host, port);
  Require(Logged(o, line), "CONNECT line missing or wrong", line);
  // Nothing listens in the namespace, but a dial can still connect to itself.
  Require(o.reply == kRejected ||
              (o.reply.size() >= 8 && o.reply.starts_with(std::string("\x00\x5a\0\0\0\0\0\0", 8))),
          "reply to a CONNECT", o.reply);
}

}  // namespace

int TestOneInput(std::span<const uint8_t> data) {
  if (data.empty()) return kReject;
  const Outcome o = Exchange(data, [](tcp::socket s, Logger log) {
    return Handle(proxy::HandleSOCKS4, std::move(s), kDialTimeout, std::move(log));
  });
  const std::span<const uint8_t> b = data.subspan(1);
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());

  if (b.size() < 8 || b[0] != 0x04) {
    Require(o.reply.empty(), "answer to a short or foreign request", o.reply);
    return 0;
  }
  CheckHeader(b);
  if (b[1] != 0x01) {
    Require(o.reply == kRejected, "answer to a command other than CONNECT", o.reply);
    return 0;
  }
  const uint16_t port = static_cast<uint16_t>(b[2] << 8 | b[3]);
  const size_t user_end = text.find('\0', 8);
  if (user_end == std::string_view::npos) {
    Require(o.reply.empty(), "answer before the user ID ended", o.reply);
    return 0;
  }
  const bool is4a = b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] != 0;
  if (!is4a) {
    char host[16];
    std::snprintf(host, sizeof host, "%u.%u.%u.%u", b[4], b[5], b[6], b[7]);
    CheckConnect(o, host, port);
    return 0;
  }
  const std::string_view rest = text.substr(user_end + 1);
  const size_t name_end = rest.find('\0');
  const size_t name_len = name_end == std::string_view::npos ? rest.size() : name_end;
  if (name_len > proxy::kSOCKS4MaxDomain) {
    Require(o.reply == kRejected, "answer to an overlong host name", o.reply);
    Require(Logged(o, "[SOCKS4] Domain read error: longer than 255 bytes"), "overlong name line");
  } else if (name_end == std::string_view::npos) {
    Require(o.reply.empty(), "answer before the host name ended", o.reply);
  } else {
    CheckConnect(o, std::string(rest.substr(0, name_end)), port);
  }
  return 0;
}

}  // namespace veltrane::fuzz
