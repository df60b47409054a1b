// Checks that a server speaks the proxy protocol it is said to speak, for the dashboard's
// "is this proxy up" question: more than a TCP connect, so that a name server on port 80 or a
// web server on 443 is not taken for a proxy. The bytes are upstream's handshake encoders and
// decoders; the connection comes from the prober, within its bound on connects at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/common/net.h"
#include "internal/dial/prober.h"
#include "internal/upstream/handshake.h"

namespace veltrane::backend {

struct Verdict {
  bool alive = false;
  std::string reason;  // when not alive: a short text for a person
};

// Checks the server at `host`:`port` as a proxy of `type` (letter case ignored: "SOCKS5" the
// method negotiation, "SOCKS4" a TCP connect, "HTTP" a CONNECT to its own address answered by a
// status line of any status, "HTTPS" the same inside TLS with the server's certificate checked
// against the system's trust store and `host`). With `credentials`, the SOCKS5 check offers them
// and sends them when the server chooses them, and a CONNECT carries them; a server that refuses
// them (its credentials reply, or 407 or 401) is not alive ("Credentials refused"). Credentials
// that upstream::CredentialsError objects to are not sent ("Invalid credentials"). The connection
// is opened by `prober`; the whole check, the wait for the prober's turn and the name lookup
// included, ends within `limit`. Sends nothing beyond those bytes and closes the connection. Runs
// on a strand or a single-threaded executor.
net::awaitable<Verdict> CheckProxy(dial::Prober& prober, std::string host, uint16_t port,
                                   std::string type, std::chrono::steady_clock::duration limit,
                                   upstream::Credentials credentials = {});

}  // namespace veltrane::backend
