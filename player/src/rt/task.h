// The coroutine type of every asynchronous operation.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace player::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace player::rt
