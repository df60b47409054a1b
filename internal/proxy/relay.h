// The two-way copy every tunnel ends in.
#pragma once

#include "internal/common/net.h"
#include "internal/control/traffic.h"
#include "internal/proxy/buffered_conn.h"

namespace veltrane::proxy {

// Copies bytes both ways until both directions have ended, then returns; closes nothing. Bytes
// already in the client's read-ahead buffer go first. Each direction copies short reads through a
// buffer of the io thread's own; once a read fills it, the direction moves its bytes with splice(2)
// through a pipe it holds only while bytes are on the way (or through a 32 KiB buffer when no pipe
// can be had), so an idle tunnel holds neither. When a direction's source ends (end of stream or
// error), the other side's write half is shut down, so each peer sees end of stream. Read and
// write errors end their direction silently. Urgent (out-of-band) bytes are dropped from the
// stream and the bytes after them relayed. splice(2) into a socket whose peer has gone raises
// SIGPIPE: the process must ignore that signal (the engine does from start-up). With `traffic`,
// every byte a direction delivers is added to it as it goes, client to destination as up; the
// tunnel itself is the caller's to count.
net::awaitable<void> Relay(bufferedConn& clientConn, tcp::socket& targetConn,
                           control::Traffic* traffic = nullptr);

}  // namespace veltrane::proxy
