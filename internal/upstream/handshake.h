// The client side of the handshakes that open a tunnel through an upstream node: pure functions
// over bytes, no sockets, so every split and truncation can be tested. upstream.h drives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::upstream {

// The protocols a node can speak, by its Type.
enum class Kind { kSOCKS5, kSOCKS4, kHTTP, kHTTPS };

// The kind named by a node's Type ("SOCKS5", "socks4", "HTTP", "Https", ...), or none.
std::optional<Kind> KindOf(std::string_view type);

// A request to send, or why none can be made.
struct Request {
  std::string bytes;
  std::string error;
};

// What a decoder made of the answer bytes received so far.
struct Step {
  enum Status { kNeedMore, kDone, kFailed };
  Status status = kNeedMore;
  size_t used = 0;    // kDone: the answer's length; what follows belongs to the tunnel
  std::string error;  // kFailed: the cause ("refused with reply 0x05", ...)
};

// The user name and password offered to a node; both empty: none are offered.
struct Credentials {
  std::string user;
  std::string pass;

  bool empty() const { return user.empty() && pass.empty(); }
};

// The longest user name, and the longest password, a node can be given: a SOCKS5 node gets each
// behind a length byte.
inline constexpr size_t kMaxCredential = 255;

// Why `credentials` cannot be offered to a node of `kind` ("node password longer than 255 bytes",
// "node user name holds a NUL", ...), or "" when they can: each at most kMaxCredential bytes with
// no NUL, whatever the kind; for HTTP and HTTPS, a user name without ':', since Basic joins the two
// with one. The text never quotes them.
std::string CredentialsError(Kind kind, const Credentials& credentials);

// SOCKS5. The greeting offers method 0x00 (no authentication), and with `credentials` 0x02 (user
// name and password) as well. A choice fails at its first byte when that is not version 5.
std::string EncodeSOCKS5Greeting(bool credentials = false);
// The choice after a greeting that offered 0x00 alone; 0x02 fails ("node wants credentials").
Step DecodeSOCKS5Choice(std::string_view in);
// The choice after a greeting that offered 0x00 and 0x02: done on either, the method in its second
// byte; 0xff fails ("node accepts none of the offered methods").
Step DecodeSOCKS5ChoiceWithCredentials(std::string_view in);
// After the choice 0x02, the user name and password (RFC 1929): version 1, then each behind its
// length byte. Refused as CredentialsError says.
Request EncodeSOCKS5Auth(const Credentials& credentials);
// Its 2-byte reply, version 1: status 0x00 grants, any other fails ("node refused the
// credentials").
Step DecodeSOCKS5AuthReply(std::string_view in);
// The three CONNECT encoders below refuse a host that dial::UnusableName refuses ("name holds a
// control byte"): a node must be asked for exactly what the client named, or for nothing.
//
// CONNECT to host:port: an IPv4 or IPv6 literal as an address, anything else as a name (at most
// 255 bytes), never resolved here.
Request EncodeSOCKS5Connect(std::string_view host, uint16_t port);
// The reply: version 5, code 0x00, then a bound address of type 0x01, 0x03 or 0x04.
Step DecodeSOCKS5Reply(std::string_view in);

// SOCKS4 CONNECT for an IPv4 literal; SOCKS4a (address 0.0.0.1 and the name) for a name; an IPv6
// literal cannot be carried. The user ID is the credentials' user name (empty without them); the
// password is not sent, though CredentialsError judges it too.
Request EncodeSOCKS4Connect(std::string_view host, uint16_t port,
                            const Credentials& credentials = {});
// The 8-byte reply; 0x5A grants.
Step DecodeSOCKS4Reply(std::string_view in);
// The same after a request that carried a user ID: 0x5D (the user ID is not the one expected)
// fails as "node refused the credentials".
Step DecodeSOCKS4ReplyWithUserID(std::string_view in);

// The value of a Proxy-Authorization field carrying `credentials`: "Basic ", then the user name,
// ':' and the password in base64.
std::string BasicAuthorization(const Credentials& credentials);

// The longest answer head an HTTP node may send.
inline constexpr size_t kMaxHTTPHead = 64 * 1024;
// "CONNECT host:port HTTP/1.1" with a Host header (IPv6 in brackets), and with credentials a
// Proxy-Authorization header: Basic, the user name, ':' and the password in base64. A host holding
// a space or a control byte cannot be carried: it would end or split the request's lines.
// Credentials are refused as CredentialsError says.
Request EncodeHTTPConnect(std::string_view host, uint16_t port,
                          const Credentials& credentials = {});
// The answer head through its empty line; any 2xx status opens the tunnel. Fails as soon as the
// start of the status line does (DecodeHTTPStatusLine).
Step DecodeHTTPConnectReply(std::string_view in);
// The same after a request that carried credentials: status 407, or 401 (which some nodes answer
// instead), fails as "node refused the credentials".
Step DecodeHTTPConnectReplyWithCredentials(std::string_view in);
// The start of a status line, "HTTP/1.x NNN" with any status, judged byte by byte: done (used 12)
// once it has come whole, failed ("malformed status line") at the first byte that cannot belong.
Step DecodeHTTPStatusLine(std::string_view in);

}  // namespace veltrane::upstream
