// Opening a tunnel through an upstream node: a TCP connection to the node, TLS for an HTTPS node,
// then the node's handshake (handshake.h), all within one deadline.
#pragma once

#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/common/net.h"
#include "internal/dial/dial.h"
#include "internal/upstream/handshake.h"

namespace veltrane::upstream {

// The node to go through, as the registry holds it.
struct Via {
  std::string host;  // name or IP literal
  int64_t port = 0;
  std::string type;         // "SOCKS5", "SOCKS4", "HTTP" or "HTTPS", in any letter case
  Credentials credentials;  // offered when not empty
};

// An open tunnel through the node, or why there is none.
struct Tunnel {
  explicit Tunnel(const net::any_io_executor& ex) : socket(ex) {}

  // The connection to the node; for an HTTPS node it has moved into `tls`.
  tcp::socket socket;
  std::unique_ptr<net::ssl::stream<tcp::socket>> tls;
  std::string early;       // bytes the node sent right behind its success answer
  std::string error;       // "connect: dial tcp ...", "handshake: refused with reply 0x05", ...
  bool timed_out = false;  // the deadline expired
  // The node itself did not answer: its TCP connection or, for an HTTPS node, its TLS handshake
  // failed or ran out of time (not a refusal, nor a deadline passing behind a node that answered).
  bool unreachable = false;

  bool ok() const { return error.empty(); }
  // The TCP connection to the node, under TLS or not.
  tcp::socket& Lowest() { return tls ? tls->next_layer() : socket; }
};

// TLS over `socket`, a connection to an HTTPS node at `host`, ready for its client handshake:
// the system's trust store (OpenSSL's defaults, so SSL_CERT_FILE applies), the certificate
// verified for `host`, a name (also sent as the server name) or an IP literal (no server name).
std::unique_ptr<net::ssl::stream<tcp::socket>> NewTLSClient(tcp::socket socket,
                                                            const std::string& host);

// Connects to `via` and asks it for a tunnel to host:port, offering its credentials, if any, as
// handshake.h says; credentials that CredentialsError objects to fail before anything is dialled.
// `host` goes to the node as given (a name stays a name; nothing is resolved here except the
// node's own host). `timeout` bounds everything together. An HTTPS node's connection is verified as
// NewTLSClient says. Must run on a strand or a single-threaded executor; the tunnel's sockets use
// the calling coroutine's executor.
net::awaitable<Tunnel> Open(const Via& via, const std::string& host, uint16_t port,
                            dial::Duration timeout);

}  // namespace veltrane::upstream
