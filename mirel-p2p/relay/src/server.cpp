/*
 * Runs a relay on one io_context thread: accepts connections, checks each node's signed
 * registration and passes packets between registered nodes. ServerImpl owns the acceptor, the set
 * of connected clients and the registry from node id to client. Each connection is a Client whose
 * run() upgrades the link, sends the challenge and hands decoded frames to handle(), while
 * write_loop() sends what enqueue() has put in its queue. Client::close() is where a client ends:
 * it leaves the registry and the set and wakes its coroutines. Nothing is locked, so queues and
 * registry must be touched on that thread alone.
 */
#include "mirel/p2p/relay/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "mirel/p2p/relay/signing.hpp"
#include "mirel/p2p/relay/wire.hpp"
#include "mirel/p2p/types.hpp"
#include "mirel/support/encoding.hpp"
#include "mirel/support/random.hpp"
#include "stream.hpp"

namespace mirel::p2p::relay {

namespace {

using support::Error;
using tcp = asio::ip::tcp;
// Awaited operations return their error code in a tuple instead of throwing.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Frames written to a client in one go, at most about this many bytes.
constexpr std::size_t kWriteBatch = 64 * 1024;

// An IPv6 address is put in brackets to keep its colons apart from the one before the port.
std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string_view frame_name(FrameType type) {
  switch (type) {
    case FrameType::Challenge: return "Challenge";
    case FrameType::Register: return "Register";
    case FrameType::Registered: return "Registered";
    case FrameType::Send: return "Send";
    case FrameType::Recv: return "Recv";
    case FrameType::PeerGone: return "PeerGone";
    case FrameType::Ping: return "Ping";
    case FrameType::Pong: return "Pong";
    case FrameType::Goodbye: return "Goodbye";
  }
  return "unknown";
}

class ServerImpl;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<ServerImpl> server, tcp::socket socket, std::string peer);
  asio::awaitable<void> run();
  // Queues a whole frame; false (dropped) when closed or the queue is full.
  bool enqueue(std::vector<std::uint8_t> frame);
  void close(const std::string& reason);
  const std::string& peer() const { return peer_; }

 private:
  asio::awaitable<std::expected<void, std::string>> upgrade(Decoder& decoder);
  asio::awaitable<void> write_loop();
  // Handles one frame; false once the client is closed.
  bool handle(const Frame& frame);

  // The server's clients_ and this pointer hold each other; close() breaks the ring by calling
  // forget().
  std::shared_ptr<ServerImpl> server_;
  Stream stream_;
  std::string peer_;
  // Runs from the start of run() until a Register is accepted or the client closes.
  asio::steady_timer register_timer_;
  asio::steady_timer wake_;
  Challenge challenge_{};
  // Empty until a registration is accepted, then fixed for the life of the link; its presence is
  // what permits Send.
  std::optional<NodeId> id_;
  std::deque<std::vector<std::uint8_t>> queue_;
  // Sum of the frame sizes in queue_; frames already moved to a batch are not counted.
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::io_context& io, ServerOptions options) : io_(io), options_(std::move(options)), acceptor_(io) {}

  std::expected<void, Error> open();
  // The loop holds its own reference to the server, so releasing the returned pointer does not end
  // it; stop() does.
  void start_accepting() { asio::co_spawn(io_, accept_loop(shared_from_this()), asio::detached); }

  std::uint16_t port() const override { return port_; }
  const std::vector<std::string>& urls() const override { return urls_; }
  void stop() override {
    stopped_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    // Works on a copy, because each close() erases its client from clients_ through forget() and
    // would upset the iteration.
    auto all = clients_;
    for (auto& c : all) c->close("relay stopping");
  }

  void event(const std::string& line) {
    if (options_.on_event) options_.on_event(line);
  }
  const ServerOptions& options() const { return options_; }
  const std::shared_ptr<TlsCredentials>& tls() const { return tls_; }

  // Registration bookkeeping; a new registration of an id replaces (closes) the old.
  void register_client(const NodeId& id, const std::shared_ptr<Client>& client) {
    auto it = registry_.find(id);
    if (it != registry_.end() && it->second != client) {
      auto old = it->second;
      // Erased before the close, so that the old client's unregister() finds nothing and the slot
      // is free for the new one.
      registry_.erase(it);
      old->close("replaced by a new registration of its id");
    }
    registry_[id] = client;
  }
  // Compares the client as well as the id: a replaced client that closes late must not remove its
  // successor's entry.
  void unregister(const NodeId& id, const Client* client) {
    auto it = registry_.find(id);
    if (it != registry_.end() && it->second.get() == client) registry_.erase(it);
  }
  std::shared_ptr<Client> find(const NodeId& id) const {
    auto it = registry_.find(id);
    return it == registry_.end() ? nullptr : it->second;
  }
  void forget(const std::shared_ptr<Client>& client) { clients_.erase(client); }

  // One matching URL is enough. The challenge belongs to a single link, so a signature made for
  // another link does not verify.
  bool url_signed(const NodeId& id, const Challenge& challenge, const Signature& signature) const {
    for (const auto& url : urls_) {
      if (verify_registration(id, url, challenge, signature)) return true;
    }
    return false;
  }

 private:
  asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self);

  asio::io_context& io_;
  ServerOptions options_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::string> urls_;
  std::shared_ptr<TlsCredentials> tls_;
  std::set<std::shared_ptr<Client>> clients_;
  std::map<NodeId, std::shared_ptr<Client>> registry_;
  bool stopped_ = false;
};

std::expected<void, Error> ServerImpl::open() {
  // Either file name asks for TLS, so giving just one is an error instead of a fall back to plain
  // http.
  bool want_tls = !options_.tls_cert_file.empty() || !options_.tls_key_file.empty();
  if (want_tls) {
    if (options_.tls_cert_file.empty() || options_.tls_key_file.empty())
      return std::unexpected(Error("TLS needs both a certificate and a key"));
    auto creds = TlsCredentials::server(options_.tls_cert_file, options_.tls_key_file);
    if (!creds) return std::unexpected(Error(creds.error()));
    tls_ = *creds;
  }
  std::error_code ec;
  // Each step runs only if those before it succeeded, so ec holds the first failure when it is
  // reported.
  acceptor_.open(options_.listen.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(options_.listen, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error(fmt::format("listen on {}: {}", endpoint_text(options_.listen), ec.message())));
  // Read back from the socket, since a listen port of 0 lets the system choose; the default URLs
  // below need the real number and so must come after the bind.
  port_ = acceptor_.local_endpoint().port();

  std::vector<std::string> given = options_.urls;
  if (given.empty()) {
    const char* scheme = tls_ ? "https" : "http";
    auto addr = options_.listen.address();
    std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    given.push_back(fmt::format("{}://{}:{}/", scheme, host, port_));
    if (addr.is_loopback()) given.push_back(fmt::format("{}://localhost:{}/", scheme, port_));
  }
  // Compared in canonical form, as nodes sign it.
  for (const auto& text : given) {
    auto url = RelayUrl::parse(text);
    // One URL that does not parse fails the whole start.
    if (!url) return std::unexpected(Error(fmt::format("relay URL {}: {}", text, url.error().message())));
    urls_.push_back(url->text());
  }
  return {};
}

asio::awaitable<void> ServerImpl::accept_loop(std::shared_ptr<ServerImpl> self) {
  asio::steady_timer pause(io_);
  while (!stopped_) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    // stop() closes the acceptor, which wakes this wait with an error; testing stopped_ first
    // keeps that from being treated as a passing accept failure.
    if (stopped_) break;
    if (ec) {
      // Out of descriptors or a connection reset before accept: wait a moment, go on.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    std::error_code ignored;
    auto remote = socket.remote_endpoint(ignored);
    std::string peer = endpoint_text(remote);
    // Counts clients that have not registered too. With the default of 1024, the next connection
    // is closed before a Client is made for it.
    if (clients_.size() >= options_.max_connections) {
      event(fmt::format("refused {}: connection cap of {} reached", peer, options_.max_connections));
      event(fmt::format("closed {}: connection cap", peer));
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto client = std::make_shared<Client>(self, std::move(socket), peer);
    // Being in the set makes the client count toward the cap and lets stop() reach it.
    clients_.insert(client);
    asio::co_spawn(io_, client->run(), asio::detached);
  }
}

Client::Client(std::shared_ptr<ServerImpl> server, tcp::socket socket, std::string peer)
    : server_(std::move(server)),
      stream_(std::move(socket)),
      peer_(std::move(peer)),
      register_timer_(stream_.executor()),
      wake_(stream_.executor()) {}

bool Client::enqueue(std::vector<std::uint8_t> frame) {
  if (closed_) return false;
  // The largest frame is 65541 bytes, so the default cap of 1048576 holds 15 of them (983115); a
  // 16th would make 1048656 and is dropped.
  if (queued_bytes_ + frame.size() > server_->options().client_queue_bytes) return false;
  queued_bytes_ += frame.size();
  queue_.push_back(std::move(frame));
  // Wakes the writer if it is waiting. If it is in the middle of a write this does nothing, and
  // the writer sees the frame when it checks the queue again.
  wake_.cancel();
  return true;
}

void Client::close(const std::string& reason) {
  if (closed_) return;
  // unregister() and forget() drop the server's references, so this one keeps the object alive to
  // the end of the function.
  auto self = shared_from_this();
  // Set before the calls below, so a nested or later close() returns at once and the first reason
  // is the one reported.
  closed_ = true;
  if (id_) {
    server_->unregister(*id_, this);
    server_->event(fmt::format("closed {} {}: {}", peer_, support::hex_encode(*id_), reason));
  } else {
    server_->event(fmt::format("closed {}: {}", peer_, reason));
  }
  stream_.close();
  register_timer_.cancel();
  wake_.cancel();
  // Frames not yet taken by the writer are discarded, also after a Goodbye.
  queue_.clear();
  queued_bytes_ = 0;
  server_->forget(self);
}

asio::awaitable<void> Client::run() {
  auto self = shared_from_this();
  auto limit = server_->options().register_timeout;
  // Started before the TLS handshake, so one limit covers handshake, upgrade and Register; a peer
  // that stalls in any of them is closed.
  register_timer_.expires_after(limit);
  register_timer_.async_wait([self, limit](std::error_code ec) {
    // The timer may have expired just before Register was handled, too late to cancel, hence the
    // look at id_.
    if (ec || self->id_) return;
    self->close(fmt::format("no registration within {} ms", limit.count()));
  });

  Decoder decoder;
  if (auto r = co_await upgrade(decoder); !r) {
    // If the time limit closed the client during the upgrade, this call does nothing and the
    // earlier reason stands.
    close(r.error());
    co_return;
  }
  support::fill_random(challenge_);
  enqueue(encode_challenge(challenge_));
  // Started only after the upgrade, which writes to the stream directly; two writers at once could
  // mix their bytes.
  asio::co_spawn(stream_.executor(), write_loop(), asio::detached);

  std::vector<std::uint8_t> buf(16 * 1024);
  while (!closed_) {
    // Takes out the complete frames before reading again, since one read can bring several and the
    // upgrade may have left some in the decoder.
    while (true) {
      auto frame = decoder.next();
      if (!frame) {
        close(std::string(describe(frame.error())));
        co_return;
      }
      if (!*frame) break;
      if (!handle(**frame)) co_return;
    }
    auto n = co_await stream_.read_some(buf);
    if (closed_) co_return;
    if (!n) {
      close("read: " + n.error());
      co_return;
    }
    if (*n == 0) {
      close(decoder.buffered() ? "connection ended inside a frame" : "connection ended");
      co_return;
    }
    decoder.feed(std::span(buf).first(*n));
  }
}

asio::awaitable<std::expected<void, std::string>> Client::upgrade(Decoder& decoder) {
  if (server_->tls()) {
    if (auto r = stream_.start_tls_server(server_->tls()); !r) co_return std::unexpected(r.error());
    if (auto r = co_await stream_.handshake(); !r) co_return std::unexpected(r.error());
  }
  std::string head;
  std::vector<std::uint8_t> buf(4096);
  std::optional<std::size_t> end;
  while (!(end = find_head_end(head))) {
    // Tested before each read, so head can grow to 8192 + 4096 = 12288 bytes before it is refused.
    if (head.size() > kMaxUpgradeHead) {
      server_->event(fmt::format("refused {}: upgrade request too long", peer_));
      co_return std::unexpected("bad upgrade request");
    }
    auto n = co_await stream_.read_some(buf);
    if (closed_) co_return std::unexpected("closed");
    if (!n) co_return std::unexpected("read: " + n.error());
    if (*n == 0) co_return std::unexpected("connection ended before the upgrade request");
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto path = parse_upgrade_request(std::string_view(head).substr(0, *end));
  if (!path) {
    server_->event(fmt::format("refused {}: bad upgrade request: {}", peer_, path.error()));
    // The result of sending the refusal is ignored because the link is closed next either way.
    auto refusal = upgrade_refusal();
    (void)co_await stream_.write_all(support::bytes_of(refusal));
    co_return std::unexpected("bad upgrade request");
  }
  auto answer = upgrade_response();
  if (auto w = co_await stream_.write_all(support::bytes_of(answer)); !w) co_return std::unexpected("write: " + w.error());
  // What followed the request's blank line in the same read is already frame data and must not be
  // lost.
  decoder.feed(support::bytes_of(std::string_view(head).substr(*end)));
  co_return std::expected<void, std::string>{};
}

// Runs without suspending, so the registry and queues cannot change under it between two steps.
bool Client::handle(const Frame& frame) {
  switch (frame.type) {
    case FrameType::Register: {
      if (id_) {
        close("a second Register");
        return false;
      }
      Signature signature{};
      // Counts on the decoder having checked the length of a Register, as the array has room for
      // exactly one signature.
      std::copy(frame.data.begin(), frame.data.end(), signature.begin());
      if (!server_->url_signed(frame.node, challenge_, signature)) {
        server_->event(fmt::format("refused {}: the registration of {} is not signed for this relay and challenge",
                                   peer_, support::hex_encode(frame.node)));
        close("registration refused");
        return false;
      }
      id_ = frame.node;
      register_timer_.cancel();
      server_->register_client(frame.node, shared_from_this());
      server_->event(fmt::format("registered {} {}", support::hex_encode(frame.node), peer_));
      // Queued in the same step that enters the client in the registry, so no Recv from another
      // node gets ahead of it; the node's side takes any other first answer as a failure.
      enqueue(encode_registered());
      return true;
    }
    case FrameType::Send: {
      if (!id_) {
        close("Send before registration");
        return false;
      }
      if (auto dest = server_->find(frame.node)) {
        // The source is the id proved at registration, not something the sender wrote in the
        // frame. A node that names its own id gets its packet back.
        dest->enqueue(encode_recv(*id_, frame.data));  // dropped when that client's queue is full
      } else {
        enqueue(encode_peer_gone(frame.node));
      }
      return true;
    }
    case FrameType::Ping:
      // Answered before registration too, but this does not extend the registration time limit.
      enqueue(encode_pong(std::span<const std::uint8_t, kPingSize>(frame.data.data(), kPingSize)));
      return true;
    case FrameType::Pong:
      return true;
    case FrameType::Goodbye:
      close("goodbye");
      return false;
    // These types travel only from relay to node, so they leave the switch and close the client.
    case FrameType::Challenge:
    case FrameType::Registered:
    case FrameType::Recv:
    case FrameType::PeerGone:
      break;
  }
  close(fmt::format("{} frame from a node", frame_name(frame.type)));
  return false;
}

asio::awaitable<void> Client::write_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> batch;
  while (!closed_) {
    if (queue_.empty()) {
      // Sleeps until enqueue() or close() cancels the timer; the loop then checks closed_ and the
      // queue again, so the wait's result does not matter.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(use_tuple);
      continue;
    }
    batch.clear();
    // The first frame is taken even if it alone exceeds kWriteBatch, otherwise a 65541-byte frame
    // would block the queue.
    while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front().size() <= kWriteBatch)) {
      batch.insert(batch.end(), queue_.front().begin(), queue_.front().end());
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
    }
    // The batch is a copy, so close() can clear queue_ while this write is still running.
    auto w = co_await stream_.write_all(batch);
    if (!w) {
      close("write: " + w.error());
      co_return;
    }
  }
}

}  // namespace

// Accepting begins only after open() has succeeded, so a failed start leaves no coroutine behind.
std::expected<std::shared_ptr<Server>, Error> Server::start(asio::io_context& io, ServerOptions options) {
  auto server = std::make_shared<ServerImpl>(io, std::move(options));
  if (auto r = server->open(); !r) return std::unexpected(r.error());
  server->start_accepting();
  return server;
}

}  // namespace mirel::p2p::relay
