/*
 * Tells whether a host string names this machine. IsLocalhostName matches localhost and names
 * under it by text alone. StaysLocal adds IP literals that Boost's strict parser accepts and that
 * are loopback or unspecified. It judges IPv4-mapped IPv6 addresses by their IPv4 part.
 */
#include "internal/control/local.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <string>

namespace veltrane::control {
namespace {

constexpr std::string_view kLocalhost = "localhost";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only `x` is lowered, because `b` is always kLocalhost, which is already lower case.
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

bool LocalV4(const boost::asio::ip::address_v4& a) { return a.is_loopback() || a.is_unspecified(); }

}  // namespace

bool IsLocalhostName(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  // Only one final dot is dropped: "localhost.." keeps a dot, and its tail "calhost." fails.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.size() < kLocalhost.size()) return false;
  const std::string_view tail = host.substr(host.size() - kLocalhost.size());
  if (!EqualsIgnoringCase(tail, kLocalhost)) return false;
  if (host.size() == kLocalhost.size()) return true;
  // A name under it: one label at least, ended by the dot before "localhost".
  return host.size() > kLocalhost.size() + 1 && host[host.size() - kLocalhost.size() - 1] == '.';
}

bool StaysLocal(std::string_view host) {
  // The address parser reads a C string and would stop at a zero byte.
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  if (IsLocalhostName(host)) return true;
  boost::system::error_code ec;
  const boost::asio::ip::address a = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (a.is_v4()) return LocalV4(a.to_v4());
  const boost::asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return v6.is_loopback() || v6.is_unspecified();
}

}  // namespace veltrane::control
