/*
 * Builds the client requests and judges the node's answers for SOCKS5, SOCKS4/SOCKS4a and HTTP
 * CONNECT as pure functions over byte strings. Encoders check credentials and the destination host
 * first and return an error instead of bytes when either cannot be carried. Decoders take
 * everything received so far and return kNeedMore, kFailed with a cause, or kDone with the
 * answer's length, leaving any later bytes to the tunnel. Each decoder judges a byte as soon as it
 * arrives, so a node speaking another protocol fails early rather than stalling. The HTTP decoders
 * rely on DecodeHTTPStatusLine to vet the start of the head before waiting for its end.
 */
#include "internal/upstream/handshake.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "internal/common/hex.h"
#include "internal/dial/dial.h"

namespace veltrane::upstream {
namespace {

namespace ip = boost::asio::ip;

// Big-endian, as both SOCKS versions carry it: 443 (0x01bb) becomes 0x01, then 0xbb.
void PutPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

// "HTTP/1.1 200"
constexpr size_t kStatusLineStart = 12;

// Failed always reports used 0; a default-built Step is kNeedMore, which the decoders return as
// {}.
Step Done(size_t used) { return {Step::kDone, used, {}}; }
Step Failed(std::string error) { return {Step::kFailed, 0, std::move(error)}; }

constexpr char kRefused[] = "node refused the credentials";

// RFC 4648 base64, with padding.
std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each 3-byte group becomes 4 digits, and a partial last group is padded to 4: 4 input bytes
  // reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    // n counts the real bytes in this group, 1 to 3; missing bytes are zero-filled so the same
    // shifts serve every group.
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < n ? static_cast<uint8_t>(in[i + k]) : 0);
    }
    for (size_t k = 0; k < 4; ++k) {
      // A group with n real bytes gives n+1 digits, then '=' up to four: for "ab" (n=2), three
      // digits and one '='.
      out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

// What a credential cannot hold, whatever the node's kind; `what` names it in the text.
std::string CredentialError(std::string_view value, const char* what) {
  // The bound is what one length byte can express, the field a SOCKS5 auth request puts before
  // each credential.
  if (value.size() > kMaxCredential) {
    return std::string(what) + " longer than " + std::to_string(kMaxCredential) + " bytes";
  }
  // A NUL would end the SOCKS4 user ID early, since that field is terminated by a zero byte.
  if (value.find('\0') != std::string_view::npos) return std::string(what) + " holds a NUL";
  return {};
}

// What a node is never sent (dial::UnusableName).
constexpr const char* kUnusableName = "name holds a control byte";

// The address `host` spells, read whole: the address parser takes a C string, which would end at
// a zero byte and make "127.0.0.1\0.example" an address.
std::optional<ip::address> Literal(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

// The 8-byte SOCKS4 reply; with a user ID sent, 0x5D says the node refused it.
Step SOCKS4Reply(std::string_view in, bool user_id) {
  // Nothing is judged until all 8 bytes have arrived.
  if (in.size() < 8) return {};
  if (in[0] != 0x00) return Failed("bad SOCKS4 reply version 0x" + HexByte(in[0]));
  const auto code = static_cast<uint8_t>(in[1]);
  // 0x5D counts as a credential refusal only when a user ID was sent; otherwise it falls through
  // to the generic reply error.
  if (user_id && code == 0x5D) return Failed(kRefused);
  if (code != 0x5A) return Failed("refused with reply 0x" + HexByte(in[1]));
  return Done(8);
}

// An HTTP node's answer head; with credentials sent, 407, or 401 as some nodes answer instead,
// says the node refused them.
Step HTTPConnectReply(std::string_view in, bool credentials) {
  // Vetting the status line start first lets a foreign protocol fail at its first wrong byte,
  // without waiting for an empty line that may never come.
  if (Step start = DecodeHTTPStatusLine(in); start.status == Step::kFailed) return start;
  size_t end = in.find("\r\n\r\n");
  // An unended head keeps waiting until it reaches kMaxHTTPHead bytes. A found end past the bound
  // also fails, since the input then already holds more than the bound.
  if (end == std::string_view::npos || end + 4 > kMaxHTTPHead) {
    if (in.size() >= kMaxHTTPHead) {
      return Failed("answer head longer than " + std::to_string(kMaxHTTPHead) + " bytes");
    }
    return {};
  }
  // "HTTP/1.x NNN reason": the start has passed, and holds no line end, so the line is whole.
  std::string_view line = in.substr(0, in.find("\r\n"));
  // When more than 12 bytes precede the line end, the status code must be followed by a space:
  // "HTTP/1.1 4070" fails here.
  if (line.size() > kStatusLineStart && line[kStatusLineStart] != ' ') {
    return Failed("malformed status line");
  }
  // Bytes 9 to 11 are the three status digits, already checked as digits by DecodeHTTPStatusLine.
  const std::string_view status = line.substr(9, 3);
  if (credentials && (status == "407" || status == "401")) return Failed(kRefused);
  if (status[0] != '2') return Failed("refused with status " + std::string(status));
  // used covers the head through its empty line; bytes after it belong to the tunnel.
  return Done(end + 4);
}

}  // namespace

std::optional<Kind> KindOf(std::string_view type) {
  std::string t(type);
  // Converting through unsigned char keeps toupper defined for bytes above 0x7f. The comparison is
  // then exact, so "HTTP " with a trailing space names no kind.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
  if (t == "SOCKS5") return Kind::kSOCKS5;
  if (t == "SOCKS4") return Kind::kSOCKS4;
  if (t == "HTTP") return Kind::kHTTP;
  if (t == "HTTPS") return Kind::kHTTPS;
  return std::nullopt;
}

std::string CredentialsError(Kind kind, const Credentials& credentials) {
  if (std::string e = CredentialError(credentials.user, "node user name"); !e.empty()) return e;
  if (std::string e = CredentialError(credentials.pass, "node password"); !e.empty()) return e;
  if ((kind == Kind::kHTTP || kind == Kind::kHTTPS) &&
      credentials.user.find(':') != std::string::npos) {
    return "node user name holds ':'";
  }
  return {};
}

std::string EncodeSOCKS5Greeting(bool credentials) {
  // Version 5, the method count, then the methods: one method (0x00) or two (0x00 and 0x02).
  return credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

Step DecodeSOCKS5Choice(std::string_view in) {
  // The version is judged from the first byte alone, so a non-SOCKS5 node fails before its second
  // byte arrives.
  if (!in.empty() && in[0] != 0x05) return Failed("bad SOCKS5 version 0x" + HexByte(in[0]));
  if (in.size() < 2) return {};
  if (in[1] == 0x02) return Failed("node wants credentials");
  if (in[1] != 0x00) return Failed("no acceptable method (0x" + HexByte(in[1]) + ")");
  return Done(2);
}

Step DecodeSOCKS5ChoiceWithCredentials(std::string_view in) {
  if (!in.empty() && in[0] != 0x05) return Failed("bad SOCKS5 version 0x" + HexByte(in[0]));
  if (in.size() < 2) return {};
  if (in[1] == 0x00 || in[1] == 0x02) return Done(2);
  if (static_cast<uint8_t>(in[1]) == 0xff)
    return Failed("node accepts none of the offered methods");
  return Failed("no acceptable method (0x" + HexByte(in[1]) + ")");
}

Request EncodeSOCKS5Auth(const Credentials& credentials) {
  // Validating first keeps the length casts below from wrapping, because each credential is then
  // at most 255 bytes.
  if (std::string e = CredentialsError(Kind::kSOCKS5, credentials); !e.empty()) return {{}, e};
  Request r;
  r.bytes += '\x01';
  r.bytes += static_cast<char>(credentials.user.size());
  r.bytes += credentials.user;
  r.bytes += static_cast<char>(credentials.pass.size());
  r.bytes += credentials.pass;
  return r;
}

Step DecodeSOCKS5AuthReply(std::string_view in) {
  if (!in.empty() && in[0] != 0x01) {
    return Failed("bad credentials reply version 0x" + HexByte(in[0]));
  }
  if (in.size() < 2) return {};
  if (in[1] != 0x00) return Failed(kRefused);
  return Done(2);
}

Request EncodeSOCKS5Connect(std::string_view host, uint16_t port) {
  if (dial::UnusableName(host)) return {{}, kUnusableName};
  Request r;
  r.bytes = std::string("\x05\x01\x00", 3);
  // Literals go as typed addresses, 0x01 with 4 bytes or 0x04 with 16; anything else goes as a
  // length-prefixed name (0x03), so "example.com" gets length 11.
  if (auto a = Literal(host)) {
    if (a->is_v4()) {
      auto b = a->to_v4().to_bytes();
      r.bytes += '\x01';
      r.bytes.append(b.begin(), b.end());
    } else {
      auto b = a->to_v6().to_bytes();
      r.bytes += '\x04';
      r.bytes.append(b.begin(), b.end());
    }
  } else {
    if (host.size() > 255) return {{}, "name longer than 255 bytes"};
    r.bytes += '\x03';
    r.bytes += static_cast<char>(host.size());
    r.bytes += host;
  }
  PutPort(r.bytes, port);
  return r;
}

Step DecodeSOCKS5Reply(std::string_view in) {
  // Version, code, reserved byte and address type must all be in before the type can decide the
  // full length.
  if (in.size() < 4) return {};
  if (in[0] != 0x05) return Failed("bad SOCKS5 version 0x" + HexByte(in[0]));
  if (in[1] != 0x00) return Failed("refused with reply 0x" + HexByte(in[1]));
  size_t need;
  switch (static_cast<uint8_t>(in[3])) {
    case 0x01:
      // 4 header bytes, a 4-byte IPv4 address and a 2-byte port: 10 bytes.
      need = 4 + 4 + 2;
      break;
    case 0x04:
      need = 4 + 16 + 2;
      break;
    case 0x03:
      if (in.size() < 5) return {};
      // A name reply needs its length byte before its size is known: for "abc", 5 + 3 + 2 = 10
      // bytes.
      need = 5 + static_cast<uint8_t>(in[4]) + 2;
      break;
    default:
      return Failed("unknown address type 0x" + HexByte(in[3]) + " in reply");
  }
  return in.size() < need ? Step{} : Done(need);
}

Request EncodeSOCKS4Connect(std::string_view host, uint16_t port, const Credentials& credentials) {
  if (std::string e = CredentialsError(Kind::kSOCKS4, credentials); !e.empty()) return {{}, e};
  if (dial::UnusableName(host)) return {{}, kUnusableName};
  Request r;
  r.bytes = std::string("\x04\x01", 2);
  PutPort(r.bytes, port);
  auto a = Literal(host);
  // An IPv6 literal is refused rather than sent on as a name.
  if (a && a->is_v6()) return {{}, "SOCKS4 cannot carry an IPv6 destination"};
  if (a) {
    auto b = a->to_v4().to_bytes();
    r.bytes.append(b.begin(), b.end());
    r.bytes += credentials.user;
    r.bytes += '\0';
  } else {
    r.bytes += std::string("\0\0\0\x01", 4);
    r.bytes += credentials.user;
    r.bytes += '\0';
    r.bytes += host;
    r.bytes += '\0';
  }
  return r;
}

Step DecodeSOCKS4Reply(std::string_view in) { return SOCKS4Reply(in, false); }

Step DecodeSOCKS4ReplyWithUserID(std::string_view in) { return SOCKS4Reply(in, true); }

std::string BasicAuthorization(const Credentials& credentials) {
  return "Basic " + Base64(credentials.user + ":" + credentials.pass);
}

Request EncodeHTTPConnect(std::string_view host, uint16_t port, const Credentials& credentials) {
  if (std::string e = CredentialsError(Kind::kHTTP, credentials); !e.empty()) return {{}, e};
  if (dial::UnusableName(host)) return {{}, kUnusableName};
  // Space and every byte below it, plus DEL, are refused: CR or LF would start a new header line,
  // and a space would split the request line.
  auto breaks_line = [](char c) { return static_cast<uint8_t>(c) <= 0x20 || c == 0x7f; };
  if (std::any_of(host.begin(), host.end(), breaks_line)) {
    return {{}, "name holds a space or a control byte"};
  }
  // Any host holding ':' is treated as IPv6 and bracketed, so "::1" with port 8 becomes "[::1]:8".
  std::string authority = host.find(':') != std::string_view::npos
                              ? "[" + std::string(host) + "]:" + std::to_string(port)
                              : std::string(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // With both user and password empty, no Proxy-Authorization line is added.
  if (!credentials.empty()) {
    request += "Proxy-Authorization: " + BasicAuthorization(credentials) + "\r\n";
  }
  // The added CRLF is the empty line that ends the request head.
  return {request + "\r\n", {}};
}

Step DecodeHTTPConnectReply(std::string_view in) { return HTTPConnectReply(in, false); }

Step DecodeHTTPConnectReplyWithCredentials(std::string_view in) {
  return HTTPConnectReply(in, true);
}

Step DecodeHTTPStatusLine(std::string_view in) {
  // 'd' stands for any digit.
  constexpr std::string_view kShape = "HTTP/1.d ddd";
  static_assert(kShape.size() == kStatusLineStart);
  // Only the bytes already received are compared, so a short input can pass every check so far and
  // still need more.
  const size_t n = std::min(in.size(), kShape.size());
  for (size_t i = 0; i < n; ++i) {
    // isdigit receives the byte as unsigned char so bytes above 0x7f stay defined.
    const bool fits = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(in[i])) != 0
                                       : in[i] == kShape[i];
    if (!fits) return Failed("malformed status line");
  }
  // Done only once all 12 shape bytes have matched; any shorter matching prefix asks for more.
  return n == kShape.size() ? Done(n) : Step{};
}

}  // namespace veltrane::upstream
