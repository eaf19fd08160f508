#include "network/http2_proxy.hpp"

#include <map>

#include <nghttp2/nghttp2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "network/http_message.hpp"
#include "network/http_proxy.hpp"
#include "network/signal.hpp"
#include "network/tunnel.hpp"
#include "os/os.hpp"
#include "text.hpp"

namespace kestro::network {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t chunk_size = 64 * 1024;
// Each stream opens a connection to its destination: a client gets this many at once.
constexpr std::uint32_t max_streams = 100;
// What a client may send ahead on one stream, and on all of them together. A stream's window
// opens again only as its bytes are written to the destination.
constexpr std::int32_t stream_window = 256 * 1024;
constexpr std::int32_t connection_window = 1024 * 1024;

// How a stream's DATA goes on to its destination.
enum class Framing : std::uint8_t {
  Tunnel,    // as it is; the stream's end becomes a half close
  Identity,  // as it is, the length given by the request's head
  Chunked,   // in chunks, ended with the stream's trailers
};

struct Stream {
  explicit Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), incoming(executor), drained(executor) {}
  std::int32_t id;
  std::string method, scheme, authority, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> trailers;  // a HEADERS frame after the body
  std::string body_in;  // request body (or tunnel bytes) not yet sent on
  bool in_done = false;
  bool discard_in = false;  // nothing more goes on: incoming bytes are consumed at once
  Signal incoming;
  std::string body_out;  // response body (or tunnel bytes) not yet framed
  bool out_done = false;
  Signal drained;
  bool closed = false;
  std::optional<tcp::socket> upstream;
};

// One HTTP/2 connection. Stream coroutines hold it (and so its socket) alive until they end.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket client, std::shared_ptr<const ServerState> state)
      : client_(std::move(client)),
        state_(std::move(state)),
        streams_closed_(client_.get_executor()) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string received);

 private:
  // nghttp2 callbacks, with the session as user data.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* self);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* self);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*);

  Stream* find(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  asio::awaitable<void> flush();
  void respond(Stream& s, unsigned status,
               const std::vector<std::pair<std::string, std::string>>& headers, bool with_body);
  asio::awaitable<void> respond_text(std::shared_ptr<Stream> s, unsigned status, std::string text);
  asio::awaitable<void> handle(std::shared_ptr<Stream> s);
  asio::awaitable<void> forward(std::shared_ptr<Stream> s);
  asio::awaitable<void> tunnel(std::shared_ptr<Stream> s);
  asio::awaitable<void> pump_to_client(std::shared_ptr<Stream> s, tcp::socket& from);
  asio::awaitable<void> pump_from_client(std::shared_ptr<Stream> s, tcp::socket& to,
                                         Framing framing);
  asio::awaitable<bool> relay_response_head(std::shared_ptr<Stream> s, tcp::socket& out,
                                            beast::flat_buffer& buffer,
                                            std::optional<ResponseReader>& response);
  void consumed(std::int32_t stream_id, std::size_t bytes) {
    if (bytes > 0) nghttp2_session_consume(session_, stream_id, bytes);
  }
  void discard_incoming(Stream& s) {
    s.discard_in = true;
    consumed(s.id, s.body_in.size());
    s.body_in.clear();
  }

  // Runs a stream's handler with the session kept alive.
  static asio::awaitable<void> keep_alive(std::shared_ptr<Session> self,
                                          std::shared_ptr<Stream> s) {
    co_await self->handle(s);
  }
  // Sends a stream's DATA on with the session kept alive.
  static asio::awaitable<void> keep_sending(std::shared_ptr<Session> self,
                                            std::shared_ptr<Stream> s, Framing framing) {
    co_await self->pump_from_client(s, *s->upstream, framing);
  }

  // Relays a CONNECT stream's tunnel between its loopback end and its destination.
  static asio::awaitable<void> guard(std::shared_ptr<const ServerState> state, tcp::socket inner,
                                     tcp::socket target, std::string host, std::uint16_t port) {
    const auto error = co_await relay_tunnel(*state, inner, target, host, port);
    if (error) {
      os::write_stderr("sandbox: CONNECT tunnel error (session=" + state->session_id +
                       "): proxy request error: " + *error + "\n");
    }
  }

  asio::awaitable<void> answer_after_half_close();

  tcp::socket client_;
  std::shared_ptr<const ServerState> state_;
  Signal streams_closed_;  // after a half close, also every write
  bool half_closed_ = false;
  bool finished_ = false;  // the connection is done: nothing more is written
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  bool writing_ = false;
  bool write_again_ = false;
};

Session& of(void* self) {
  return *static_cast<Session*>(self);
}

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    Session& s = of(self);
    s.streams_[frame->hd.stream_id] =
        std::make_shared<Stream>(frame->hd.stream_id, s.client_.get_executor());
  }
  return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  Stream* stream = of(self).find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method")
    stream->method = std::move(v);
  else if (n == ":scheme")
    stream->scheme = std::move(v);
  else if (n == ":authority")
    stream->authority = std::move(v);
  else if (n == ":path")
    stream->path = std::move(v);
  else if (frame->headers.cat == NGHTTP2_HCAT_REQUEST)
    stream->headers.emplace_back(std::string(n), std::move(v));
  else
    stream->trailers.emplace_back(std::string(n), std::move(v));
  return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  Session& s = of(self);
  const auto it = s.streams_.find(frame->hd.stream_id);
  if (it == s.streams_.end()) return 0;
  const std::shared_ptr<Stream> stream = it->second;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    asio::co_spawn(s.client_.get_executor(), keep_alive(s.shared_from_this(), stream),
                   asio::detached);
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->in_done = true;
    stream->incoming.notify();
  }
  return 0;
}

int Session::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* self) {
  Session& s = of(self);
  Stream* stream = s.find(stream_id);
  if (stream == nullptr || stream->discard_in) {
    s.consumed(stream_id, len);
    return 0;
  }
  stream->body_in.append(reinterpret_cast<const char*>(data), len);
  stream->incoming.notify();
  return 0;
}

int Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* self) {
  Session& s = of(self);
  if (Stream* stream = s.find(stream_id)) {
    // What never went on still counts against the connection's window.
    if (!stream->body_in.empty())
      nghttp2_session_consume_connection(s.session_, stream->body_in.size());
    stream->body_in.clear();
    stream->closed = true;
    if (stream->upstream) {
      boost::system::error_code ignored;
      stream->upstream->close(ignored);
    }
    stream->incoming.notify();
    stream->drained.notify();
    s.streams_.erase(stream_id);
    s.streams_closed_.notify();
  }
  return 0;
}

ssize_t Session::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const std::size_t n = std::min(length, stream.body_out.size());
  std::copy_n(stream.body_out.data(), n, buf);
  stream.body_out.erase(0, n);
  if (stream.body_out.empty()) stream.drained.notify();
  if (n == 0 && !stream.out_done) return NGHTTP2_ERR_DEFERRED;
  if (stream.out_done && stream.body_out.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Sends whatever nghttp2 has queued; one writer at a time, the others leave a note.
asio::awaitable<void> Session::flush() {
  if (finished_) co_return;
  if (writing_) {
    write_again_ = true;
    co_return;
  }
  writing_ = true;
  std::string out;
  do {
    write_again_ = false;
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      auto [ec, written] = co_await asio::async_write(client_, asio::buffer(out), use_nothrow);
      if (ec) break;
    }
  } while (write_again_);
  writing_ = false;
  // After a half close, every write may have closed a stream or used up a window.
  if (half_closed_) streams_closed_.notify();
}

// A response head as nghttp2 takes it; the texts it points into must outlive its submission.
std::vector<nghttp2_nv> head_fields(
    const std::string& status_text,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto nv = [](const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string status_name = ":status";
  std::vector<nghttp2_nv> nva{nv(status_name, status_text)};
  for (const auto& [name, value] : headers) nva.push_back(nv(name, value));
  return nva;
}

void Session::respond(Stream& s, unsigned status,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      bool with_body) {
  const std::string status_text = std::to_string(status);
  const std::vector<nghttp2_nv> nva = head_fields(status_text, headers);
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = read_body;
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
}

asio::awaitable<void> Session::respond_text(std::shared_ptr<Stream> s, unsigned status,
                                            std::string text) {
  discard_incoming(*s);
  s->body_out = std::move(text);
  s->out_done = true;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"content-type", "text/plain"}, {"content-length", std::to_string(s->body_out.size())}};
  respond(*s, status, headers, true);
  co_await flush();
}

asio::awaitable<void> Session::handle(std::shared_ptr<Stream> s) {
  if (s->method == "CONNECT") {
    co_await tunnel(s);
  } else {
    co_await forward(s);
  }
}

// The destination's body, chunk by chunk, into the stream's DATA frames.
asio::awaitable<void> Session::pump_to_client(std::shared_ptr<Stream> s, tcp::socket& from) {
  std::vector<char> buffer(chunk_size);
  for (;;) {
    while (!s->closed && !s->body_out.empty()) co_await s->drained.wait();
    if (s->closed) co_return;
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_nothrow);
    if (s->closed) co_return;
    if (n > 0) s->body_out.append(buffer.data(), n);
    if (ec && ec != asio::error::eof) {
      // Only a clean end of the destination's side ends the stream; anything else resets it.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CONNECT_ERROR);
      co_return co_await flush();
    }
    if (ec) s->out_done = true;
    nghttp2_session_resume_data(session_, s->id);
    co_await flush();
    if (ec) co_return;
  }
}

// The stream's DATA on to the destination, its window opened again as the bytes are written.
asio::awaitable<void> Session::pump_from_client(std::shared_ptr<Stream> s, tcp::socket& to,
                                                Framing framing) {
  for (;;) {
    while (!s->closed && s->body_in.empty() && !s->in_done) co_await s->incoming.wait();
    if (s->closed) co_return;
    if (!s->body_in.empty()) {
      const std::string data = std::move(s->body_in);
      s->body_in.clear();
      boost::system::error_code ec;
      std::size_t n = 0;
      if (framing == Framing::Chunked) {
        const auto chunk = http::make_chunk(asio::buffer(data));
        std::tie(ec, n) = co_await asio::async_write(to, chunk, use_nothrow);
      } else {
        std::tie(ec, n) = co_await asio::async_write(to, asio::buffer(data), use_nothrow);
      }
      if (ec) {
        // The response side sees the closed connection and answers for the stream.
        discard_incoming(*s);
        boost::system::error_code ignored;
        to.close(ignored);
        co_return;
      }
      consumed(s->id, data.size());
      co_await flush();
      continue;
    }
    boost::system::error_code ignored;
    if (framing == Framing::Tunnel) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
    } else if (framing == Framing::Chunked) {
      // The last chunk, with the stream's trailers in the order they came.
      std::string last = "0\r\n";
      for (const auto& [name, value] : s->trailers) {
        if (is_replaced_on_the_way(name)) continue;
        last += name + ": " + value + "\r\n";
      }
      last += "\r\n";
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(last), use_nothrow);
      if (ec) to.close(ignored);
    }
    co_return;
  }
}

// Reads the destination's response heads, interim ones passed on as they come, up to the final
// one, which it submits; false when the response failed and the stream was answered instead.
asio::awaitable<bool> Session::relay_response_head(std::shared_ptr<Stream> s, tcp::socket& out,
                                                   beast::flat_buffer& buffer,
                                                   std::optional<ResponseReader>& response) {
  for (;;) {
    response.emplace();
    response->body_limit(boost::none);
    if (s->method == "HEAD") response->skip(true);
    auto [read_ec, n] = co_await http::async_read_header(out, buffer, *response, use_nothrow);
    if (read_ec) {
      const std::string text = "error reading response: " + error_text(read_ec);
      co_await respond_text(s, 400, text);
      co_return false;
    }
    const unsigned status = response->status();
    if (status == 101) {
      const std::string text = "error reading response: a protocol switch cannot cross HTTP/2";
      co_await respond_text(s, 502, text);
      co_return false;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    for (std::size_t i = 0; i < response->head_fields(); ++i) {
      const HeaderField& field = response->fields()[i];
      const std::string name = ascii_lower(field.name);
      // Connection-specific fields have no place in HTTP/2.
      if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
          name == "transfer-encoding" || name == "upgrade") {
        continue;
      }
      headers.emplace_back(name, field.value);
    }
    if (status >= 200) {
      respond(*s, status, headers, true);
      co_await flush();
      co_return true;
    }
    // An interim response (100 Continue, 103 Early Hints) goes out as a HEADERS frame of its
    // own, and the next head follows on the same connection.
    const std::string status_text = std::to_string(status);
    const std::vector<nghttp2_nv> nva = head_fields(status_text, headers);
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s->id, nullptr, nva.data(), nva.size(),
                           nullptr);
    co_await flush();
  }
}

asio::awaitable<void> Session::forward(std::shared_ptr<Stream> s) {
  const ServerState& state = *state_;
  std::optional<std::string_view> host_header;
  for (const auto& [name, value] : s->headers) {
    if (name == "host") host_header = value;
  }
  const std::string target_text = s->authority.empty() ? s->path
                                                       : (s->scheme.empty() ? "http" : s->scheme) +
                                                             "://" + s->authority + s->path;
  auto target = extract_target(target_text, host_header);
  if (!target) {
    const std::string text = target.error().display();
    co_return co_await respond_text(s, 400, text);
  }
  const std::string host = target->host;
  const std::uint16_t port = target->port;
  if (target->scheme != "http") {
    const Decision decision{true, DecisionReason::UnsupportedProtocol, std::nullopt};
    state.logger.record_decision(target->scheme, host, port, {}, decision);
    const std::string body = blocked_body(host, port, decision);
    co_return co_await respond_text(s, 403, body);
  }
  const Destination destination = co_await decide_destination(state, "http", host, port);
  const Decision& decision = destination.decision;
  if (decision.denied) {
    const std::string body = blocked_body(host, port, decision);
    co_return co_await respond_text(s, 403, body);
  }
  auto upstream = co_await connect_to_any(destination.admitted, port);
  if (!upstream.socket) {
    const std::string text = "error trying to connect: " + upstream.error_message;
    co_return co_await respond_text(s, 400, text);
  }
  s->upstream.emplace(std::move(*upstream.socket));
  tcp::socket& out = *s->upstream;

  // Upstream as HTTP/1.1: the head at once, the body as its DATA arrives.
  // The fields go in the order they came (nghttp2 has checked their names and values).
  std::string head = s->method + " " + target->path +
                     " HTTP/1.1\r\nHost: " + format_host_port(host, port) + "\r\n";
  bool declared_length = false;
  for (const auto& [name, value] : s->headers) {
    if (is_replaced_on_the_way(name)) continue;
    declared_length = declared_length || name == "content-length";
    head += name + ": " + value + "\r\n";
  }
  const bool whole = s->in_done;
  Framing framing = Framing::Identity;
  if (whole && s->trailers.empty()) {
    // All of it is here already: its length is known (nghttp2 holds a declared one to it).
    if (!declared_length && (!s->body_in.empty() || s->method == "POST" || s->method == "PUT")) {
      head += "content-length: " + std::to_string(s->body_in.size()) + "\r\n";
    }
  } else if (!declared_length) {
    head += "transfer-encoding: chunked\r\n";
    framing = Framing::Chunked;
  }
  head += "\r\n";
  // (A declared length leaves no room for trailers: HTTP/1.1 drops them.)
  {
    auto [write_ec, written] = co_await asio::async_write(out, asio::buffer(head), use_nothrow);
    if (write_ec) {
      const std::string text = "error sending request: " + error_text(write_ec);
      co_return co_await respond_text(s, 400, text);
    }
  }
  asio::co_spawn(client_.get_executor(), keep_sending(shared_from_this(), s, framing),
                 asio::detached);

  beast::flat_buffer buffer;
  buffer.reserve(chunk_size);
  std::optional<ResponseReader> parsed;
  const bool answered = co_await relay_response_head(s, out, buffer, parsed);
  if (!answered) co_return;
  auto& response = *parsed;

  std::vector<char> chunk(chunk_size);
  while (!response.is_done() && !s->closed) {
    response.body_buffer(chunk.data(), chunk.size());
    auto [ec, got] = co_await http::async_read_some(out, buffer, response, use_nothrow);
    if (ec && ec != http::error::need_buffer) break;
    s->body_out.append(chunk.data(), chunk.size() - response.body_room());
    nghttp2_session_resume_data(session_, s->id);
    co_await flush();
    while (!s->closed && !s->body_out.empty()) co_await s->drained.wait();
  }
  if (s->closed) co_return;
  if (!response.is_done()) {
    // A body the destination cut short must not reach the client as a complete one.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    co_return co_await flush();
  }
  s->out_done = true;
  nghttp2_session_resume_data(session_, s->id);
  co_await flush();
}

asio::awaitable<void> Session::tunnel(std::shared_ptr<Stream> s) {
  const ServerState& state = *state_;
  if (s->authority.empty()) {
    const std::string text = "Missing CONNECT authority";
    co_return co_await respond_text(s, 400, text);
  }
  auto authority_parts = parse_authority(s->authority, 443);
  if (!authority_parts) {
    const std::string text = authority_parts.error().display();
    co_return co_await respond_text(s, 400, text);
  }
  const std::string host = authority_parts->first;
  const std::uint16_t port = authority_parts->second;
  const Destination destination = co_await decide_destination(state, "connect", host, port);
  const Decision& decision = destination.decision;
  if (decision.denied) {
    const std::string body = blocked_body(host, port, decision);
    co_return co_await respond_text(s, 403, body);
  }
  auto target = co_await connect_to_any(destination.admitted, port);
  if (!target.socket) {
    const std::string text = connect_failure(state, target.error_message);
    co_return co_await respond_text(s, 502, text);
  }
  // The stream's bytes reach the tunnel's relay through a loopback connection, so that they are
  // read and decided exactly as on the other tunnel paths.
  auto ends = co_await loopback_pair();
  if (!ends) {
    const std::string text = connect_failure(state, "no loopback connection for the tunnel");
    co_return co_await respond_text(s, 502, text);
  }
  s->upstream.emplace(std::move(ends->first));
  asio::co_spawn(client_.get_executor(),
                 guard(state_, std::move(ends->second), std::move(*target.socket), host, port),
                 asio::detached);
  respond(*s, 200, {}, true);
  co_await flush();
  asio::co_spawn(client_.get_executor(), keep_sending(shared_from_this(), s, Framing::Tunnel),
                 asio::detached);
  co_await pump_to_client(s, *s->upstream);
}

// A client that ends its side has said all it will: the streams it finished get their answers;
// those it left in the middle belong to a client that has gone.
asio::awaitable<void> Session::answer_after_half_close() {
  half_closed_ = true;
  std::vector<std::int32_t> unfinished;
  for (const auto& [id, stream] : streams_) {
    if (!stream->in_done) unfinished.push_back(id);
  }
  for (const std::int32_t id : unfinished) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  co_await flush();
  for (;;) {
    // A stream nghttp2 has already let go of (refused as malformed, say) is done here too.
    std::vector<std::int32_t> gone;
    for (const auto& [id, stream] : streams_) {
      if (nghttp2_session_find_stream(session_, id) == nullptr) gone.push_back(id);
    }
    for (const std::int32_t id : gone) on_stream_close(session_, id, NGHTTP2_NO_ERROR, this);
    // A client that has ended its side can no longer open a flow-control window: a stream with
    // bytes waiting behind a closed one would wait forever.
    std::vector<std::int32_t> stuck;
    for (const auto& [id, stream] : streams_) {
      if (!stream->body_out.empty() &&
          (nghttp2_session_get_stream_remote_window_size(session_, id) <= 0 ||
           nghttp2_session_get_remote_window_size(session_) <= 0)) {
        stuck.push_back(id);
      }
    }
    for (const std::int32_t id : stuck) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    if (!stuck.empty()) co_await flush();
    // A session nghttp2 has ended (a connection error) moves no stream on.
    const bool ended =
        !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
    if (streams_.empty() || finished_ || ended) break;
    co_await streams_closed_.wait();
  }
  co_await flush();
}

asio::awaitable<void> Session::run(std::string received) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* options = nullptr;
  nghttp2_option_new(&options);
  nghttp2_option_set_no_auto_window_update(options, 1);
  const int created = nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) co_return;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(stream_window)}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
  std::vector<char> buffer(chunk_size);
  std::string input = std::move(received);
  for (;;) {
    if (!input.empty()) {
      const ssize_t used = nghttp2_session_mem_recv(
          session_, reinterpret_cast<const uint8_t*>(input.data()), input.size());
      if (used < 0) break;
    }
    co_await flush();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    auto [ec, n] = co_await client_.async_read_some(asio::buffer(buffer), use_nothrow);
    if (ec == asio::error::eof) {
      co_await answer_after_half_close();
      break;
    }
    if (ec) break;
    input.assign(buffer.data(), n);
  }
  // Ends every stream that is still open with the connection.
  finished_ = true;
  boost::system::error_code ignored;
  client_.close(ignored);
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    if (stream->upstream) {
      boost::system::error_code ignored;
      stream->upstream->close(ignored);
    }
    stream->incoming.notify();
    stream->drained.notify();
  }
}

}  // namespace

asio::awaitable<void> serve_http2_connection(tcp::socket client, std::string received,
                                             std::shared_ptr<const ServerState> state) {
  auto session = std::make_shared<Session>(std::move(client), std::move(state));
  co_await session->run(std::move(received));
}

}  // namespace kestro::network
