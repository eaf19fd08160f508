#include "network/relay.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "network/util.hpp"
#include "os/os.hpp"

namespace kestro::network {
namespace {

constexpr std::size_t buffer_size = PooledBuffer::size;
// What a splice call asks for at most: the pipe's size, as far as the system granted it.
constexpr std::size_t splice_size = 256 * 1024;
// Idle storage kept per thread for the next burst; the rest is given back to the system.
constexpr std::size_t kept_idle = 32;

}  // namespace

// Relay storage of one io_context. Every connection of a thread takes from its own pool; the
// lock is uncontended and keeps a pool safe should a context ever be run by several threads.
class RelayPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;  // NOLINT: the service key Asio looks for
  explicit RelayPool(asio::execution_context& context) : service(context) {}

  static RelayPool& of(const asio::any_io_executor& executor) {
    return asio::use_service<RelayPool>(asio::query(executor, asio::execution::context));
  }

  std::unique_ptr<char[]> take_buffer() {
    {
      const std::scoped_lock lock(mutex_);
      if (!buffers_.empty()) {
        auto buffer = std::move(buffers_.back());
        buffers_.pop_back();
        return buffer;
      }
    }
    return std::make_unique_for_overwrite<char[]>(buffer_size);
  }
  void give_back(std::unique_ptr<char[]> buffer) {
    const std::scoped_lock lock(mutex_);
    if (buffers_.size() < kept_idle) buffers_.push_back(std::move(buffer));
  }

  std::optional<os::SplicePipe> take_pipe() {
    {
      const std::scoped_lock lock(mutex_);
      if (!pipes_.empty()) {
        auto pipe = std::move(pipes_.back());
        pipes_.pop_back();
        return pipe;
      }
    }
    return os::SplicePipe::open();
  }
  // Only an empty pipe can serve another relay.
  void give_back(os::SplicePipe pipe) {
    if (pipe.held() != 0) return;
    const std::scoped_lock lock(mutex_);
    if (pipes_.size() < kept_idle) pipes_.push_back(std::move(pipe));
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<os::SplicePipe> pipes_;
};

PooledBuffer::PooledBuffer(const asio::any_io_executor& executor)
    : pool_(RelayPool::of(executor)), data_(pool_.take_buffer()) {}

PooledBuffer::~PooledBuffer() {
  pool_.give_back(std::move(data_));
}

namespace {

// A pipe lent from the pool for as long as this lives.
class LentPipe {
 public:
  LentPipe(RelayPool& pool, os::SplicePipe pipe) : pool_(pool), pipe_(std::move(pipe)) {}
  LentPipe(const LentPipe&) = delete;
  LentPipe& operator=(const LentPipe&) = delete;
  ~LentPipe() { pool_.give_back(std::move(pipe_)); }
  os::SplicePipe& operator*() { return pipe_; }

 private:
  RelayPool& pool_;
  os::SplicePipe pipe_;
};

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Splices while `from` has bytes ready; returns when it has none (the pipe then empty), or on
// its end, the limit or an error.
asio::awaitable<void> splice_burst(tcp::socket& from, tcp::socket& to, os::SplicePipe& pipe,
                                   std::uint64_t limit, Copied& copied) {
  while (copied.bytes < limit) {
    if (!from.is_open() || !to.is_open()) {
      copied.error = asio::error::operation_aborted;
      co_return;
    }
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied.bytes, splice_size));
    const auto in = pipe.fill(from.native_handle(), wanted);
    if (would_block(in.error)) co_return;
    if (in.error) {
      copied.error = in.error;
      co_return;
    }
    if (in.bytes == 0) {
      copied.ended = true;
      co_return;
    }
    while (pipe.held() > 0) {
      if (!to.is_open()) {
        copied.error = asio::error::operation_aborted;
        co_return;
      }
      const auto out = pipe.drain(to.native_handle());
      if (would_block(out.error)) {
        auto [ec] = co_await to.async_wait(tcp::socket::wait_write, use_nothrow);
        if (ec) {
          copied.error = ec;
          co_return;
        }
      } else if (out.error) {
        copied.error = out.error;
        co_return;
      }
    }
    copied.bytes += in.bytes;
  }
}

// Copies through a buffer while reads fill it; returns after a read that did not.
asio::awaitable<void> copy_burst(tcp::socket& from, tcp::socket& to, char* buffer,
                                 std::uint64_t limit, Copied& copied) {
  while (copied.bytes < limit) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied.bytes, buffer_size));
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer, wanted), use_nothrow);
    if (read_ec == asio::error::eof) {
      copied.ended = true;
      co_return;
    }
    if (read_ec) {
      copied.error = read_ec;
      co_return;
    }
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer, n), use_nothrow);
    if (write_ec) {
      copied.error = write_ec;
      co_return;
    }
    copied.bytes += n;
    if (n < wanted) co_return;
  }
}

}  // namespace

namespace {

asio::awaitable<Copied> copy(tcp::socket& from, tcp::socket& to, std::uint64_t limit, bool once) {
  Copied copied;
  RelayPool& pool = RelayPool::of(from.get_executor());
  // Splice reads and writes the sockets directly and must never block a worker thread.
  boost::system::error_code ec;
  from.native_non_blocking(true, ec);
  if (!ec) to.native_non_blocking(true, ec);
  bool splice = !ec;
  // Bytes may already be waiting: try first, wait only when there were none.
  bool ready = true;
  while (copied.bytes < limit && !copied.error && !copied.ended) {
    if (!ready) {
      auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, use_nothrow);
      if (wait_ec) {
        copied.error = wait_ec;
        break;
      }
    }
    ready = false;
    if (splice) {
      if (auto pipe = pool.take_pipe()) {
        LentPipe lent(pool, std::move(*pipe));
        co_await splice_burst(from, to, *lent, limit, copied);
        if (once && copied.bytes > 0) break;
        // A socket that cannot splice (not one the system supports) falls back to copying.
        if (copied.error == boost::system::errc::invalid_argument && copied.bytes == 0) {
          copied.error.clear();
          splice = false;
          ready = true;
        }
        continue;
      }
    }
    PooledBuffer buffer(from.get_executor());
    co_await copy_burst(from, to, buffer.data(), limit, copied);
    if (once && copied.bytes > 0) break;
  }
  co_return copied;
}

}  // namespace

asio::awaitable<Copied> copy_bytes(tcp::socket& from, tcp::socket& to, std::uint64_t limit) {
  co_return co_await copy(from, to, limit, false);
}

asio::awaitable<Copied> copy_ready_bytes(tcp::socket& from, tcp::socket& to) {
  co_return co_await copy(from, to, no_limit, true);
}

asio::awaitable<void> relay_one_way(tcp::socket& from, tcp::socket& to, std::string_view pending,
                                    std::optional<std::string>& error) {
  const auto fail = [&](const boost::system::error_code& ec) {
    if (!error) error = error_text(ec);
    boost::system::error_code ignored;
    from.close(ignored);
    to.close(ignored);
  };
  if (!pending.empty()) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(pending), use_nothrow);
    if (ec) co_return fail(ec);
  }
  const Copied copied = co_await copy_bytes(from, to);
  if (copied.ended) {
    boost::system::error_code ec;
    to.shutdown(tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) fail(ec);
    co_return;
  }
  // The other direction already failed and closed this socket: nothing more to report.
  if (copied.error == asio::error::operation_aborted ||
      copied.error == asio::error::bad_descriptor) {
    co_return;
  }
  fail(copied.error);
}

asio::awaitable<std::optional<std::string>> relay_both_ways(tcp::socket& a, tcp::socket& b,
                                                            std::string_view a_pending) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::string> error;
  co_await (relay_one_way(a, b, a_pending, error) && relay_one_way(b, a, {}, error));
  co_return error;
}

}  // namespace kestro::network
