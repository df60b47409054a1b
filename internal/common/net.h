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

// GCC 12 and coroutines. The compiler the engine is built with gets two shapes of coroutine code
// wrong, so the engine's code avoids both:
//  - A temporary with a destructor made for an argument of a call inside a co_await expression
//    (a braced aggregate, say) can be destroyed twice. Such an argument, the awaitable handed to
//    a helper such as WithDeadline included, is a named object first, moved in.
//  - A co_await inside a condition, behind && or ||, traps at run time. The awaited value goes
//    into a named object first, and the condition tests that.
// Code shaped by this says so in one line that points here.

}  // namespace veltrane
