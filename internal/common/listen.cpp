#include "internal/common/listen.h"

#include <cctype>
#include <cstdio>

namespace veltrane {

std::string ErrnoText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string OpenListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                         const std::string& prefix) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return prefix + "socket: " + ErrnoText(ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return prefix + "bind: " + ErrnoText(ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return prefix + "listen: " + ErrnoText(ec);
  return {};
}

std::string HexByte(uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

}  // namespace veltrane
