// The SOCKS5 decoders through the handler: greeting, method selection, request header and
// parseSOCKS5Address, driven as a client would drive them (see exchange.h). The bytes alone decide
// what the handler must answer and log; the expected outcome is worked out here from the wire
// format, independently of the handler's code.
#include <cstdio>

#include "fuzz/exchange.h"
#include "fuzz/proxy_context.h"
#include "internal/dial/socket.h"
#include "internal/proxy/socks5.h"

namespace veltrane::fuzz {
namespace {

// A failure reply: VER, the code, RSV, ATYP 0x01 and six zero bytes.
std::string Reply(uint8_t code) {
  std::string r(10, '\0');
  r[0] = 0x05;
  r[1] = static_cast<char>(code);
  r[3] = 0x01;
  return r;
}

std::string Hex(uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

// The address part of a request, as decoded from the bytes.
struct Address {
  std::string error;  // the parse error text, empty when the address and port were complete
  std::string host;   // IPv4 dotted or the name; IPv6 is checked separately
  std::array<uint8_t, 16> v6{};
  bool is_v6 = false;
  uint16_t port = 0;
};

Address DecodeAddress(uint8_t atyp, std::span<const uint8_t> b) {
  Address a;
  size_t at = 0;
  // Takes `n` bytes or names the failure the way the read-exactly primitive does.
  auto take = [&](size_t n, const char* what) -> bool {
    if (b.size() - at >= n) return true;
    a.error = std::string(what) + ": " + (b.size() == at ? "EOF" : "unexpected EOF");
    return false;
  };
  switch (atyp) {
    case 0x01: {
      if (!take(4, "read IPv4")) return a;
      char host[16];
      std::snprintf(host, sizeof host, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      a.host = host;
      at = 4;
      break;
    }
    case 0x03: {
      if (!take(1, "read domain len")) return a;
      const size_t n = b[0];
      at = 1;
      if (!take(n, "read domain")) return a;
      a.host.assign(reinterpret_cast<const char*>(b.data() + 1), n);
      at += n;
      break;
    }
    case 0x04:
      if (!take(16, "read IPv6")) return a;
      std::copy_n(b.begin(), 16, a.v6.begin());
      a.is_v6 = true;
      at = 16;
      break;
    default:
      a.error = "unsupported address type: 0x" + Hex(atyp);
      return a;
  }
  if (!take(2, "read port")) return a;
  a.port = static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
  return a;
}

// The host of the CONNECT line for an IPv6 destination reads back as the same 16 bytes: IPv6
// text, or dotted IPv4 for an IPv4-mapped address.
void CheckIPv6Host(const Outcome& o, const Address& a) {
  const std::string prefix = "[SOCKS5] CONNECT → ";
  const std::string suffix = ":" + std::to_string(a.port);
  auto line = std::find_if(o.lines.begin(), o.lines.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
  Require(line != o.lines.end() && line->ends_with(suffix), "IPv6 CONNECT line");
  const std::string host =
      line->substr(prefix.size(), line->size() - prefix.size() - suffix.size());
  error_code ec;
  const bool mapped = std::all_of(a.v6.begin(), a.v6.begin() + 10, [](uint8_t x) { return !x; }) &&
                      a.v6[10] == 0xff && a.v6[11] == 0xff;
  if (mapped) {
    auto v4 = net::ip::make_address_v4(host, ec);
    Require(!ec && std::equal(a.v6.begin() + 12, a.v6.end(), v4.to_bytes().begin()),
            "IPv4-mapped host is not the dotted address", host);
    return;
  }
  auto v6 = net::ip::make_address_v6(host, ec);
  Require(!ec && v6.to_bytes() == a.v6 && host.find_first_of("ABCDEF") == std::string::npos,
          "IPv6 host does not read back as the address", host);
  Require(host.find("::") == host.rfind("::"), "IPv6 host with two zero runs", host);
}

}  // namespace

int TestOneInput(std::span<const uint8_t> data) {
  if (data.empty()) return kReject;
  const Outcome o = Exchange(data, [](tcp::socket s, Logger log) {
    return Handle(proxy::HandleSOCKS5, std::move(s), kDialTimeout, std::move(log));
  });
  const std::span<const uint8_t> b = data.subspan(1);

  // Greeting and method selection.
  if (b.size() < 2 || b[0] != 0x05 || b.size() < 2u + b[1]) {
    Require(o.reply.empty(), "answer to an incomplete or foreign greeting", o.reply);
    return 0;
  }
  const auto methods = b.subspan(2, b[1]);
  if (std::find(methods.begin(), methods.end(), 0x00) == methods.end()) {
    Require(o.reply == std::string("\x05\xff", 2), "refusal of the offered methods", o.reply);
    return 0;
  }
  Require(o.reply.starts_with(std::string("\x05\x00", 2)), "method selection", o.reply);
  const std::string answer = o.reply.substr(2);
  const auto req = b.subspan(2 + b[1]);

  // Request header.
  if (req.size() < 4) {
    Require(answer.empty(), "answer to a cut-short request header", o.reply);
    return 0;
  }
  if (req[0] != 0x05) {
    Require(answer == Reply(0x01), "answer to a request of another version", o.reply);
    return 0;
  }
  if (req[1] != 0x01) {
    Require(answer == Reply(0x07), "answer to a command other than CONNECT", o.reply);
    Require(Logged(o, "[SOCKS5] Unsupported command: 0x" + Hex(req[1])), "command line");
    return 0;
  }

  // Address and port.
  const Address a = DecodeAddress(req[3], req.subspan(4));
  if (!a.error.empty()) {
    Require(answer == Reply(0x08), "answer to an unreadable address", o.reply);
    Require(Logged(o, "[SOCKS5] Address parse error: " + a.error), "parse error line", a.error);
    return 0;
  }
  if (a.is_v6) {
    CheckIPv6Host(o, a);
  } else {
    const std::string line = "[SOCKS5] CONNECT → " + a.host + ":" + std::to_string(a.port);
    Require(Logged(o, line), "CONNECT line missing or wrong", line);
  }
  // Nothing listens in the namespace, though a dial can still connect to itself.
  Require(answer == Reply(0x03) || answer == Reply(0x04) ||
              (answer.size() >= 10 && answer.starts_with(std::string("\x05\x00\x00\x01", 4))),
          "answer to a CONNECT", o.reply);
  return 0;
}

}  // namespace veltrane::fuzz
