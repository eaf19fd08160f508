// Wakes a coroutine that waits for a change of state on its own thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/util.hpp"

namespace kestro::network {

// A waiter checks its condition again after every wake: a notice given while nobody waits is
// not kept.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<void> wait() {
    (void)co_await timer_.async_wait(use_nothrow);
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace kestro::network
