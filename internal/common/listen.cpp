/*
 * Opens, binds and listens a TCP acceptor, returning the text of the step that failed.
 */
#include "internal/common/listen.h"

#include "internal/common/errno_text.h"

namespace veltrane {

std::string OpenListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                         const std::string& prefix) {
  // A single error_code carries each step's failure, so no step throws.
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return prefix + "socket: " + ErrnoText(ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return prefix + "bind: " + ErrnoText(ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return prefix + "listen: " + ErrnoText(ec);
  // An empty string means every step succeeded.
  return {};
}

}  // namespace veltrane
