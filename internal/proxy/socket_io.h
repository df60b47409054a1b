// Non-blocking receive and send on a tunnel's sockets, for the buffered client connection and the
// relay: each tries the system call at once and waits through the reactor only when it would block.
#pragma once

#include <cstddef>
#include <tuple>

#include "internal/common/net.h"

namespace veltrane::proxy {

// Whether the bytes a receive asks for are likely to be there already.
enum class Expect {
  kReady,  // they may well be: try at once
  kWait,   // the peer has yet to answer what was just sent, or the socket was just drained
};

// One receive into `out` (flags as for recv(2), such as MSG_PEEK). With Expect::kReady the call is
// made at once, and only when nothing is there yet does an asynchronous receive wait for the bytes:
// a read that finds its bytes thus costs one system call and no pass through the event loop, where
// an asynchronous read that completes at once would queue its completion and poll the reactor once
// more. With Expect::kWait the asynchronous receive comes first; it too tries at once before it
// waits, so a read that is bound to wait costs one failed call instead of two. A waiting receive is
// the reactor's own operation, with no frame of this function's kept while it waits (an idle tunnel
// waits in two of them). End of stream is net::error::eof; an empty `out` completes at once.
net::awaitable<std::tuple<error_code, size_t>> Receive(tcp::socket& socket, net::mutable_buffer out,
                                                       int flags = 0,
                                                       Expect expect = Expect::kReady);
// Sends as much of `data` as the socket takes at once, without waiting, and returns how many
// bytes that was. `ec` is set when the send failed for another reason than a full socket buffer.
size_t SendNow(tcp::socket& socket, net::const_buffer data, error_code& ec);
// Sends all of `data`: at once as far as the socket takes it, the rest through the reactor.
net::awaitable<error_code> SendAll(tcp::socket& socket, net::const_buffer data);

}  // namespace veltrane::proxy
