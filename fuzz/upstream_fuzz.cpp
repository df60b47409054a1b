// The client side of the upstream handshakes. The input after its first byte is both what a node
// answers, fed to each answer decoder whole and at many truncations, and the destination given to
// each request encoder. What must hold is worked out here from the wire formats:
// - a decoder decides once: whatever more arrives, a decision stands, and the bytes behind an
//   answer are never taken as part of it;
// - it waits for more only while the answer may still be unfinished, never past the answer's
//   longest form (so a node cannot make the engine buffer without bound);
// - it grants only a reply that grants, and its error texts are short printable ASCII (they go
//   into log lines; a node's bytes never do);
// - a request carries the destination exactly as given, or is refused, and never holds more than
//   the one message (a destination cannot add lines to an HTTP node's request);
// - credentials are refused exactly when one of them is longer than 255 bytes or holds a NUL, or,
//   for an HTTP node, the user name holds ':'; otherwise each request carries them exactly: the
//   SOCKS5 sub-negotiation behind their length bytes, SOCKS4 the user name as its user ID, HTTP
//   one Proxy-Authorization line whose Basic token decodes to "user:password".
// With the first byte's top bit set, the HTTP answer is padded so that its head ends within 64
// bytes either side of the bound. The credentials are the input cut in two at the first byte's
// value (at most 255): the user name before, the password after.
#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/upstream/handshake.h"

namespace veltrane::fuzz {
namespace {

using upstream::Step;

bool Same(const Step& a, const Step& b) {
  return a.status == b.status && a.used == b.used && a.error == b.error;
}

struct Decoder {
  const char* name;
  std::function<Step(std::string_view)> decode;
  size_t longest;  // the longest answer of the format
  // Whether `in` begins with a complete answer that grants, and its length.
  std::function<bool(std::string_view, size_t&)> grants;
};

bool ChoiceGrants(std::string_view in, size_t& n) {
  n = 2;
  return in.size() >= 2 && in[0] == 0x05 && in[1] == 0x00;
}

bool SOCKS5Grants(std::string_view in, size_t& n) {
  if (in.size() < 4 || in[0] != 0x05 || in[1] != 0x00) return false;
  switch (in[3]) {
    case 0x01:
      n = 4 + 4 + 2;
      break;
    case 0x04:
      n = 4 + 16 + 2;
      break;
    case 0x03:
      if (in.size() < 5) return false;
      n = 4 + 1 + static_cast<uint8_t>(in[4]) + 2;
      break;
    default:
      return false;
  }
  return in.size() >= n;
}

// Either method offered: none (0x00) or user name and password (0x02).
bool CredentialsChoiceGrants(std::string_view in, size_t& n) {
  n = 2;
  return in.size() >= 2 && in[0] == 0x05 && (in[1] == 0x00 || in[1] == 0x02);
}

bool AuthGrants(std::string_view in, size_t& n) {
  n = 2;
  return in.size() >= 2 && in[0] == 0x01 && in[1] == 0x00;
}

bool SOCKS4Grants(std::string_view in, size_t& n) {
  n = 8;
  return in.size() >= 8 && in[0] == 0x00 && static_cast<uint8_t>(in[1]) == 0x5a;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.<minor digit> <three digits>", any status.
bool StatusLineGrants(std::string_view in, size_t& n) {
  n = 12;
  return in.size() >= 12 && in.starts_with("HTTP/1.") && IsDigit(in[7]) && in[8] == ' ' &&
         IsDigit(in[9]) && IsDigit(in[10]) && IsDigit(in[11]);
}

// "HTTP/1.<minor digit> 2xx[ reason]" on the first line of a head that ends within the bound.
bool HTTPGrants(std::string_view in, size_t& n) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > upstream::kMaxHTTPHead) return false;
  n = end + 4;
  const std::string_view line = in.substr(0, in.find("\r\n"));
  size_t start;
  return StatusLineGrants(line, start) && line[9] == '2' && (line.size() == 12 || line[12] == ' ');
}

void CheckError(const Step& s, const char* name) {
  if (s.status != Step::kFailed) return;
  Require(!s.error.empty() && s.error.size() <= 80, "error text empty or long", s.error);
  for (char c : s.error) Require(c >= 0x20 && c < 0x7f, "error text not printable", s.error);
}

void CheckDecoder(const Decoder& d, std::string_view in) {
  const Step whole = d.decode(in);
  CheckError(whole, d.name);
  if (whole.status == Step::kNeedMore) {
    Require(in.size() < d.longest, "waits past the longest answer", d.name);
  }
  size_t n = 0;
  const bool grants = d.grants(in, n);
  Require((whole.status == Step::kDone) == grants, "grants other than the reply says", d.name);
  if (grants) {
    Require(whole.used == n, "answer length", d.name);
    Require(Same(d.decode(in.substr(0, n)), whole), "decided differently on the answer alone",
            d.name);
    Require(d.decode(in.substr(0, n - 1)).status == Step::kNeedMore, "decided before its end",
            d.name);
  }
  // Every short prefix and some longer ones: a decision made on a prefix stands.
  const size_t step = std::max<size_t>(1, in.size() / 32);
  for (size_t k = 0; k < in.size(); k += k < 300 ? 1 : step) {
    const Step part = d.decode(in.substr(0, k));
    CheckError(part, d.name);
    if (part.status != Step::kNeedMore) {
      Require(Same(part, whole), "a decision changed as more bytes came", d.name);
    }
  }
}

std::optional<boost::asio::ip::address> Literal(const std::string& host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string Port(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

template <size_t N>
std::string Bytes(const std::array<unsigned char, N>& b) {
  return std::string(b.begin(), b.end());
}

// The bytes of a padded base64 text, or nothing when it is not one.
std::optional<std::string> FromBase64(std::string_view text) {
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const size_t v = kDigits.find(c);
      const bool last = i + 4 == text.size();
      if (c == '=' && last && k >= 2) {
        ++pad;
      } else if (v == std::string_view::npos || pad > 0) {
        return std::nullopt;
      }
      group = group << 6 | (c == '=' ? 0 : static_cast<uint32_t>(v));
    }
    for (size_t k = 0; k < 3 - pad; ++k) out += static_cast<char>(group >> (16 - 8 * k));
  }
  return out;
}

bool CredentialsFit(const upstream::Credentials& c, bool http) {
  for (const std::string* s : {&c.user, &c.pass}) {
    if (s->size() > 255 || s->find('\0') != std::string::npos) return false;
  }
  return !http || c.user.find(':') == std::string::npos;
}

void CheckCredentials(const std::string& host, uint16_t port, const upstream::Credentials& c) {
  using upstream::Kind;
  for (Kind kind : {Kind::kSOCKS5, Kind::kSOCKS4, Kind::kHTTP, Kind::kHTTPS}) {
    const bool http = kind == Kind::kHTTP || kind == Kind::kHTTPS;
    const std::string error = upstream::CredentialsError(kind, c);
    Require(error.empty() == CredentialsFit(c, http), "credentials judged wrongly", error);
    // Fixed texts: they go into log lines and cannot quote what they judge.
    static const std::string kErrors[] = {
        "",
        "node user name longer than 255 bytes",
        "node password longer than 255 bytes",
        "node user name holds a NUL",
        "node password holds a NUL",
        "node user name holds ':'",
    };
    Require(std::find(std::begin(kErrors), std::end(kErrors), error) != std::end(kErrors),
            "unknown credentials error", error);
  }
  const bool fit = CredentialsFit(c, false);

  const upstream::Request auth = upstream::EncodeSOCKS5Auth(c);
  if (!fit) {
    Require(!auth.error.empty() && auth.bytes.empty(), "SOCKS5 carried unfit credentials");
  } else {
    Require(auth.bytes == "\x01" + std::string(1, static_cast<char>(c.user.size())) + c.user +
                              static_cast<char>(c.pass.size()) + c.pass,
            "SOCKS5 credentials", auth.bytes);
  }

  const upstream::Request s4 = upstream::EncodeSOCKS4Connect("10.0.0.1", port, c);
  if (!fit) {
    Require(!s4.error.empty() && s4.bytes.empty(), "SOCKS4 carried unfit credentials");
  } else {
    Require(s4.bytes == "\x04\x01" + Port(port) + std::string("\x0a\0\0\x01", 4) + c.user + '\0',
            "SOCKS4 user ID", s4.bytes);
  }

  const upstream::Request http = upstream::EncodeHTTPConnect(host, port, c);
  if (!CredentialsFit(c, true)) {
    Require(!http.error.empty() && http.bytes.empty(), "HTTP carried unfit credentials");
    return;
  }
  const upstream::Request bare = upstream::EncodeHTTPConnect(host, port);
  if (!bare.error.empty()) {
    Require(!http.error.empty() && http.bytes.empty(), "HTTP carried a bad destination");
    return;
  }
  if (c.empty()) {
    Require(http.bytes == bare.bytes, "HTTP request without credentials", http.bytes);
    return;
  }
  // The request without credentials, one line added before its end.
  const std::string_view start(bare.bytes.data(), bare.bytes.size() - 2);
  constexpr std::string_view kLine = "Proxy-Authorization: Basic ";
  const std::string_view got = http.bytes;
  Require(got.starts_with(start) && got.substr(start.size()).starts_with(kLine) &&
              got.ends_with("\r\n\r\n") && got.find("\r\n\r\n") == got.size() - 4,
          "HTTP request with credentials", got);
  const std::string_view token =
      got.substr(start.size() + kLine.size(), got.size() - 4 - start.size() - kLine.size());
  Require(FromBase64(token) == c.user + ":" + c.pass, "Basic token", token);
}

void CheckRequests(const std::string& host, uint16_t port) {
  const std::string p = Port(port);
  // A name with a control byte is asked of no node, whatever reading of it a parser might make.
  const bool unusable = std::any_of(host.begin(), host.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (unusable) {
    for (const upstream::Request& r :
         {upstream::EncodeSOCKS5Connect(host, port), upstream::EncodeSOCKS4Connect(host, port),
          upstream::EncodeHTTPConnect(host, port)}) {
      Require(!r.error.empty() && r.bytes.empty(),
              "a node was asked for a name with a control byte", r.bytes);
    }
    return;
  }
  const auto literal = Literal(host);

  const upstream::Request s5 = upstream::EncodeSOCKS5Connect(host, port);
  if (literal) {
    Require(s5.error.empty(), "SOCKS5 refused an address");
    const std::string addr = literal->is_v4() ? "\x01" + Bytes(literal->to_v4().to_bytes())
                                              : "\x04" + Bytes(literal->to_v6().to_bytes());
    Require(s5.bytes == std::string("\x05\x01\x00", 3) + addr + p, "SOCKS5 request for an address",
            s5.bytes);
  } else if (host.size() > 255) {
    Require(!s5.error.empty() && s5.bytes.empty(), "SOCKS5 carried a name over 255 bytes");
  } else {
    Require(s5.error.empty(), "SOCKS5 refused a name", s5.error);
    Require(
        s5.bytes == std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host + p,
        "SOCKS5 request for a name", s5.bytes);
  }

  const upstream::Request s4 = upstream::EncodeSOCKS4Connect(host, port);
  if (literal && literal->is_v6()) {
    Require(!s4.error.empty() && s4.bytes.empty(), "SOCKS4 carried an IPv6 address");
  } else if (literal) {
    Require(s4.bytes == "\x04\x01" + p + Bytes(literal->to_v4().to_bytes()) + std::string(1, '\0'),
            "SOCKS4 request for an address", s4.bytes);
  } else {
    Require(s4.bytes == "\x04\x01" + p + std::string("\0\0\0\x01\0", 5) + host + '\0',
            "SOCKS4a request for a name", s4.bytes);
  }

  const upstream::Request http = upstream::EncodeHTTPConnect(host, port);
  const bool plain = std::none_of(host.begin(), host.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
  if (!plain) {
    Require(!http.error.empty() && http.bytes.empty(), "HTTP request carried a control byte",
            http.bytes);
  } else {
    const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                  ":" + std::to_string(port);
    Require(http.error.empty(), "HTTP refused a plain destination", http.error);
    Require(http.bytes == "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n",
            "HTTP request", http.bytes);
  }
}

// `in` with a header line of filler behind its first line, so that the head ends (or, with no end,
// the answer stops) `shift` - 64 bytes from the bound.
std::string PadHead(std::string_view in, uint8_t shift) {
  size_t first = in.find("\r\n");
  first = first == std::string_view::npos ? 0 : first + 2;
  const std::string tail = "\r\n" + std::string(in.substr(first));
  const size_t end = tail.find("\r\n\r\n");
  const size_t used = first + 3 + (end == std::string::npos ? tail.size() : end + 4);
  const size_t target = upstream::kMaxHTTPHead - 64 + shift;
  std::string out(in.substr(0, first));
  out += "X: " + std::string(target > used ? target - used : 0, 'x') + tail;
  return out;
}

}  // namespace

int TestOneInput(std::span<const uint8_t> data) {
  if (data.empty()) return kReject;
  const std::string_view in(reinterpret_cast<const char*>(data.data() + 1), data.size() - 1);
  static const Decoder kDecoders[] = {
      {"choice", upstream::DecodeSOCKS5Choice, 2, ChoiceGrants},
      {"choice with credentials", upstream::DecodeSOCKS5ChoiceWithCredentials, 2,
       CredentialsChoiceGrants},
      {"credentials reply", upstream::DecodeSOCKS5AuthReply, 2, AuthGrants},
      {"SOCKS5 reply", upstream::DecodeSOCKS5Reply, 4 + 1 + 255 + 2, SOCKS5Grants},
      {"SOCKS4 reply", upstream::DecodeSOCKS4Reply, 8, SOCKS4Grants},
      {"SOCKS4 reply with user ID", upstream::DecodeSOCKS4ReplyWithUserID, 8, SOCKS4Grants},
      {"HTTP head", upstream::DecodeHTTPConnectReply, upstream::kMaxHTTPHead, HTTPGrants},
      {"HTTP head with credentials", upstream::DecodeHTTPConnectReplyWithCredentials,
       upstream::kMaxHTTPHead, HTTPGrants},
      {"status line", upstream::DecodeHTTPStatusLine, 12, StatusLineGrants},
  };
  for (const Decoder& d : kDecoders) {
    if (d.longest == upstream::kMaxHTTPHead && (data[0] & 0x80)) {
      CheckDecoder(d, PadHead(in, data[0] & 0x7f));
    } else {
      CheckDecoder(d, in);
    }
  }
  const uint16_t port = static_cast<uint16_t>(data[0] * 257);
  CheckRequests(std::string(in), port);
  const size_t cut = std::min<size_t>(data[0], in.size());
  CheckCredentials(std::string(in), port,
                   {std::string(in.substr(0, cut)), std::string(in.substr(cut))});
  return 0;
}

}  // namespace veltrane::fuzz
