// Short names for the networking libraries, shared by every component.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace veltrane {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Completion token for coroutines that want the error code instead of an exception.
inline constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

}  // namespace veltrane
