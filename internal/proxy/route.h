// Where a new tunnel's outbound connection comes from: a direct dial, or, in route mode while the
// engine state is connected, a tunnel through the active node (fail closed: never a direct dial,
// but to this machine).
#pragma once

#include <string>

#include "internal/common/log.h"
#include "internal/proxy/buffered_conn.h"
#include "internal/proxy/context.h"
#include "internal/upstream/upstream.h"

namespace veltrane::proxy {

// Opens the outbound side of a tunnel to `dest` ("host:port" as the handler built it) within
// ctx.dial_timeout. Out of route mode, or while ctx.state is disconnected, it is dial::Dial and
// nothing more. In route mode while connected, a destination on this machine (control::StaysLocal)
// is dialled directly, a localhost name at the loopback addresses without a lookup, and logs
// "[ROUTE] <dest> direct (loopback)"; any other goes through the active node by the node's Type,
// the destination named to the node as the client gave it; when the connect named no node, or the
// destination cannot be carried, it fails. The error of a routed failure names the node ("via
// us-east-1: handshake: refused with reply 0x05"); a routed success logs
// "[ROUTE] <dest> via <node ID>". With ctx.failover, each dial's outcome is reported to it, and a
// tunnel whose node did not answer (upstream::Tunnel::unreachable) waits, within its own deadline,
// for the engine state to change; when it then names another node, the tunnel is tried once more
// through that node.
net::awaitable<upstream::Tunnel> DialOutbound(const std::string& dest, const Context& ctx);

// Writes the bytes the node sent behind its answer to the client, then relays both ways until both
// directions have ended: Relay for a plain connection; for a TLS connection a copy through a
// buffer per direction, which at a clean end of stream shuts down the other side's TCP write half
// (no TLS close alert). Closes nothing. With `traffic`, the tunnel counts as open there until
// this returns, and every byte it delivers is added to it, the node's early bytes included.
net::awaitable<void> RelayOutbound(bufferedConn& conn, upstream::Tunnel& out,
                                   control::Traffic* traffic = nullptr);

}  // namespace veltrane::proxy
