// Moving bytes between two sockets: tunnels in both directions, message bodies of a known
// length in one. An idle relay holds no buffer; storage is lent from its thread's pool only
// while bytes flow.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestro::network {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class RelayPool;

// A buffer lent from the thread's relay pool for as long as this lives.
class PooledBuffer {
 public:
  static constexpr std::size_t size = 64 * 1024;
  explicit PooledBuffer(const asio::any_io_executor& executor);
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer();
  char* data() { return data_.get(); }

 private:
  RelayPool& pool_;
  std::unique_ptr<char[]> data_;
};

inline constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

struct Copied {
  boost::system::error_code error;  // the first read or write that failed
  bool ended = false;               // `from` reached its end of stream
  std::uint64_t bytes = 0;
};

// Moves bytes from `from` to `to` until `from` ends, `limit` bytes have moved or an error
// occurs. Nothing is shut down or closed here. On Linux the bytes go through a pipe with
// splice(2); elsewhere, or when no pipe can be had, through a buffer.
asio::awaitable<Copied> copy_bytes(tcp::socket& from, tcp::socket& to,
                                   std::uint64_t limit = no_limit);

// Moves what `from` has ready now (waiting only if it has nothing yet), then returns.
asio::awaitable<Copied> copy_ready_bytes(tcp::socket& from, tcp::socket& to);

// One direction of a tunnel: `pending` first, then `from` until it ends, whose end becomes a
// half close of `to`. An error closes both sockets, which ends the other direction too; the
// first error's text lands in `error`.
asio::awaitable<void> relay_one_way(tcp::socket& from, tcp::socket& to, std::string_view pending,
                                    std::optional<std::string>& error);

// Copies both directions until both have ended, passing each end of stream on as a half close.
// `a_pending` goes to `b` first. Returns the first error's text, if any; an error closes both
// sockets, which stops both directions.
asio::awaitable<std::optional<std::string>> relay_both_ways(tcp::socket& a, tcp::socket& b,
                                                            std::string_view a_pending = {});

}  // namespace kestro::network
