/*
 * Keeps a node's link to its relay up: dials the relay URL, upgrades the connection, registers by
 * signing a challenge, then carries packets, and dials again after a failure. Each dial is an
 * Attempt driven by the coroutine run(), which reads frames while write_loop() drains the send
 * queue and ping_loop() tests the link. end_attempt() finishes an attempt and decides whether
 * another is scheduled. The attempt and its timers belong to one strand; callers on other threads
 * post to it or use the atomics and the fields behind mutex_. LinkHandle is what the user holds,
 * and dropping it closes the link.
 */
#include "mirel/p2p/relay/client_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "mirel/p2p/relay/signing.hpp"
#include "mirel/p2p/relay/wire.hpp"
#include "mirel/support/encoding.hpp"
#include "mirel/support/random.hpp"
#include "stream.hpp"

namespace mirel::p2p::relay {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes an awaited Asio operation return its error code in a tuple instead of throwing, so a
// cancelled wait is an ordinary result here.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Upper bound in bytes for joining several queued frames into one write; a single larger frame
// still goes out alone.
constexpr std::size_t kWriteBatch = 64 * 1024;

// Where and how a relay URL is dialled.
struct Target {
  bool tls = false;
  std::string host;         // without brackets, for resolving and the certificate check
  std::string port;         // service text for the resolver
  std::string host_header;  // as in the URL
  std::string path;         // path and query for the request line
  // Set for plain http; connect() then skips resolved addresses that are not loopback.
  bool loopback_only = false;
};

// Does no name lookup: apart from the exact text "localhost", only a literal loopback address
// passes, and any other name fails make_address and gives false.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// Splits a canonical relay URL text and decides whether it may be dialled.
std::expected<Target, Error> target_of(const RelayUrl& url) {
  std::string_view text = url.text();
  auto sep = text.find("://");
  Target t;
  std::string scheme(text.substr(0, sep));
  t.tls = scheme == "https";
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  t.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so the port must be looked for after the closing bracket,
  // not at the first colon.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  t.host = std::string(host);
  // port still carries its leading colon here, which substr(1) drops.
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port.substr(1));
  if (!t.tls) {
    if (!is_loopback_host(t.host)) {
      return std::unexpected(Error(fmt::format(
          "relay {}: plain http is dialled only to a loopback host; use https for {}", url.text(), t.host)));
    }
    t.loopback_only = true;
  }
  return t;
}

class LinkCore;

// One dial of the relay, from connect to the link's end. Lives on the link's strand.
struct Attempt {
  explicit Attempt(asio::any_io_executor ex) : timer(ex), wake(ex), pinger(ex) {}
  std::unique_ptr<Stream> stream;
  asio::steady_timer timer;   // the current step's deadline
  asio::steady_timer wake;    // wakes the writer
  asio::steady_timer pinger;  // keep-alive
  // Set once by end_attempt() and never cleared; a new dial gets a new Attempt.
  bool ended = false;
  bool registered = false;
  // Tells the writer to end the attempt once the queue is empty instead of waiting for more.
  bool saying_goodbye = false;
  Clock::time_point last_received{};
  // Why the attempt ended. A coroutine woken by the closing stream returns this text rather than
  // the read or write error that the closing caused.
  std::string failure;
};

class LinkCore : public std::enable_shared_from_this<LinkCore> {
 public:
  LinkCore(asio::any_io_executor ex, RelayUrl url, Target target, SecretKey secret, ClientLink::Callbacks callbacks,
           ClientLinkOptions options)
      : strand_(asio::make_strand(ex)),
        url_(std::move(url)),
        target_(std::move(target)),
        secret_(std::move(secret)),
        node_(secret_.public_key().bytes()),
        callbacks_(std::move(callbacks)),
        options_(options),
        backoff_(options.redial_min),
        redial_timer_(strand_),
        resolver_(strand_) {}

  const RelayUrl& url() const { return url_; }
  LinkState state() const { return state_.load(); }
  std::string last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
  }

  // The exchange lets one call through, so repeated calls do not start a second dial.
  void start() {
    if (started_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] { self->dial(); });
  }

  // Ends the current attempt without scheduling a retry and dials itself, so the backoff delay is
  // skipped and starts again from redial_min. Before start() it dials nothing.
  void redial_now() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->backoff_ = self->options_.redial_min;
      self->redial_timer_.cancel();
      if (self->attempt_) self->end_attempt(self->attempt_, "redialled at once (network change)", false);
      if (self->started_) self->dial();
    });
  }

  // True means queued, not delivered: frames still waiting when the link drops are discarded by
  // the next dial. The cap counts whole frames, so a 1000-byte packet takes 1037 bytes (5 header,
  // 32 node id).
  bool send(const PublicKey& destination, std::span<const std::uint8_t> packet) {
    if (packet.empty() || packet.size() > kMaxPacket) return false;
    if (state_.load() != LinkState::Registered) return false;
    auto frame = encode_send(destination.bytes(), packet);
    {
      std::lock_guard lock(mutex_);
      if (queued_bytes_ + frame.size() > options_.send_queue_bytes) return false;
      queued_bytes_ += frame.size();
      queue_.push_back(std::move(frame));
      // One posted wake-up serves a burst of sends. The handler clears the flag before waking the
      // writer, so a frame queued after that posts a new one.
      if (wake_posted_) return true;
      wake_posted_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] {
      {
        std::lock_guard lock(self->mutex_);
        self->wake_posted_ = false;
      }
      if (self->attempt_) self->attempt_->wake.cancel();
    });
    return true;
  }

  // The state turns Closed at once, which makes send() refuse further packets, while the link
  // itself is wound up later on the strand. An attempt that has not registered is cut off; a
  // registered one first writes out its queue.
  void close() {
    if (closed_.exchange(true)) return;
    state_.store(LinkState::Closed);
    asio::post(strand_, [self = shared_from_this()] {
      self->redial_timer_.cancel();
      self->resolver_.cancel();
      auto a = self->attempt_;
      if (!a) return;
      if (!a->registered) {
        self->end_attempt(a, "closed", false);
        return;
      }
      // The writer sends Goodbye after what is queued, then ends the link; the deadline
      // ends it anyway if the relay stops reading.
      a->saying_goodbye = true;
      self->push_frame(encode_goodbye());
      a->wake.cancel();
      // run() cancelled this timer on registering, so it is free to bound the goodbye.
      a->timer.expires_after(self->options_.response_timeout);
      a->timer.async_wait([self, a](std::error_code ec) {
        if (!ec) self->end_attempt(a, "closed", false);
      });
    });
  }

 private:
  // A reason is kept in last_error_ even when the link is already closed, and an empty one leaves
  // the old text, so the last failure can still be read after a successful redial.
  void set_state(LinkState s, const std::string& reason) {
    if (!reason.empty()) {
      std::lock_guard lock(mutex_);
      last_error_ = reason;
    }
    // Closed is final and reported by nobody: no callback starts after close().
    if (closed_) return;
    state_.store(s);
    if (callbacks_.on_state) callbacks_.on_state(s, s == LinkState::Waiting ? reason : std::string());
  }

  // Takes control frames (Ping, Pong, Goodbye) without testing send_queue_bytes, so a queue full
  // of packets does not keep them out. The caller must wake the writer itself.
  void push_frame(std::vector<std::uint8_t> frame) {
    std::lock_guard lock(mutex_);
    queued_bytes_ += frame.size();
    queue_.push_back(std::move(frame));
  }

  void clear_queue() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    queued_bytes_ = 0;
  }

  void dial() {
    if (closed_) return;
    auto a = std::make_shared<Attempt>(strand_);
    attempt_ = a;
    // Whatever the previous link left unsent is dropped here, so the new link does not begin with
    // old packets or an old Ping.
    clear_queue();
    set_state(LinkState::Connecting, "");
    asio::co_spawn(strand_, run(a), asio::detached);
  }

  // Ends an attempt once: closes its stream and timers; `redial` schedules the next one.
  void end_attempt(const std::shared_ptr<Attempt>& a, const std::string& reason, bool redial) {
    // Reader, writer, pinger and deadline may each report the same broken link; the first one wins
    // and the later calls do nothing.
    if (a->ended) return;
    a->ended = true;
    a->failure = reason;
    // Closing the stream and cancelling the timers is what wakes the coroutines still waiting on
    // this attempt.
    if (a->stream) a->stream->close();
    a->timer.cancel();
    a->wake.cancel();
    a->pinger.cancel();
    if (attempt_ == a) attempt_.reset();
    if (closed_ || !redial) return;
    set_state(LinkState::Waiting, reason);
    // The delay doubles for each failure in a row up to redial_max. With redial_min 500 ms and
    // redial_max 3 s the waits are 500, 1000, 2000, 3000, 3000 ms.
    auto delay = backoff_;
    backoff_ = std::min(backoff_ * 2, options_.redial_max);
    redial_timer_.expires_after(delay);
    redial_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      // A wait that has already expired can no longer be cancelled, so this also checks that
      // redial_now() has not started an attempt in the meantime.
      if (!ec && !self->attempt_) self->dial();
    });
  }

  // Arms the step deadline: the attempt fails with `what` when it passes.
  void deadline(const std::shared_ptr<Attempt>& a, std::chrono::milliseconds after, std::string what) {
    // Setting a new expiry cancels the wait before it, whose handler then gets an error and does
    // nothing; an attempt thus has one deadline at a time.
    a->timer.expires_after(after);
    a->timer.async_wait([self = shared_from_this(), a, what = std::move(what)](std::error_code ec) {
      if (!ec) self->end_attempt(a, what, true);
    });
  }

  asio::awaitable<std::expected<void, std::string>> connect(const std::shared_ptr<Attempt>& a);
  asio::awaitable<std::expected<void, std::string>> upgrade_and_register(const std::shared_ptr<Attempt>& a,
                                                                         Decoder& decoder);
  asio::awaitable<std::expected<std::optional<Frame>, std::string>> next_frame(const std::shared_ptr<Attempt>& a,
                                                                               Decoder& decoder);
  asio::awaitable<void> run(std::shared_ptr<Attempt> a);
  asio::awaitable<void> write_loop(std::shared_ptr<Attempt> a);
  asio::awaitable<void> ping_loop(std::shared_ptr<Attempt> a);
  void deliver(const Frame& frame);

  // Members are initialised in this order: redial_timer_ and resolver_ are built on strand_, and
  // node_ is computed from secret_, so those two must stay above them.
  asio::strand<asio::any_io_executor> strand_;
  RelayUrl url_;
  Target target_;
  SecretKey secret_;
  NodeId node_;
  ClientLink::Callbacks callbacks_;
  ClientLinkOptions options_;
  // The next redial's delay, used on the strand only.
  std::chrono::milliseconds backoff_;
  asio::steady_timer redial_timer_;
  tcp::resolver resolver_;
  std::shared_ptr<Attempt> attempt_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<LinkState> state_{LinkState::Connecting};

  mutable std::mutex mutex_;  // guards the fields below; never held across a callback
  std::string last_error_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t queued_bytes_ = 0;
  // True while a wake-up posted by send() has not run yet.
  bool wake_posted_ = false;
};

asio::awaitable<std::expected<void, std::string>> LinkCore::connect(const std::shared_ptr<Attempt>& a) {
  // This one deadline spans the name lookup, the TCP connect and the TLS handshake together.
  deadline(a, options_.response_timeout, "timed out connecting to the relay");
  // getaddrinfo runs on the resolver's own thread, never on the strand.
  auto [rec, results] = co_await resolver_.async_resolve(target_.host, target_.port, use_tuple);
  if (a->ended) co_return std::unexpected(a->failure);
  if (rec) co_return std::unexpected(fmt::format("resolving {}: {}", target_.host, rec.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results) {
    // Plain http stays on this machine, whatever a name resolves to.
    if (target_.loopback_only && !r.endpoint().address().is_loopback()) continue;
    endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) co_return std::unexpected(fmt::format("{} has no usable address", target_.host));
  // The stream exists before the connect, so that ending the attempt cancels the connect.
  a->stream = std::make_unique<Stream>(tcp::socket(strand_));
  auto [cec, ep] = co_await asio::async_connect(a->stream->socket(), endpoints, use_tuple);
  if (a->ended) co_return std::unexpected(a->failure);
  if (cec) co_return std::unexpected(fmt::format("connecting to {}: {}", target_.host_header, cec.message()));
  // A failure to set the option costs only latency, so it does not fail the dial.
  std::error_code ignored;
  a->stream->socket().set_option(tcp::no_delay(true), ignored);
  if (target_.tls) {
    auto creds = TlsCredentials::client();
    if (!creds) co_return std::unexpected(creds.error());
    if (auto r = a->stream->start_tls_client(*creds, target_.host); !r) co_return std::unexpected(r.error());
    auto hs = co_await a->stream->handshake();
    if (a->ended) co_return std::unexpected(a->failure);
    if (!hs) co_return std::unexpected(hs.error());
  }
  co_return std::expected<void, std::string>{};
}

// Yields a frame, an empty optional when the relay closed the connection, or an error text. The
// decoder is asked before the socket is read, because earlier reads may have left whole frames in
// it; reading first could wait for bytes that are not coming.
asio::awaitable<std::expected<std::optional<Frame>, std::string>> LinkCore::next_frame(
    const std::shared_ptr<Attempt>& a, Decoder& decoder) {
  std::vector<std::uint8_t> buf(16 * 1024);
  while (true) {
    auto f = decoder.next();
    if (!f) co_return std::unexpected(fmt::format("relay sent a bad frame: {}", describe(f.error())));
    if (*f) co_return std::move(*f);
    auto n = co_await a->stream->read_some(buf);
    if (a->ended) co_return std::unexpected(a->failure);
    if (!n) co_return std::unexpected("reading from the relay: " + n.error());
    if (*n == 0) co_return std::optional<Frame>{};
    // Updated by any bytes, even part of a frame; ping_loop() takes this as the sign of life.
    a->last_received = Clock::now();
    decoder.feed(std::span(buf).first(*n));
  }
}

// Runs the opening exchange in its fixed order: request, upgrade answer, Challenge, Register,
// Registered. It writes straight to the stream, which is possible because write_loop() is not
// running yet.
asio::awaitable<std::expected<void, std::string>> LinkCore::upgrade_and_register(const std::shared_ptr<Attempt>& a,
                                                                                Decoder& decoder) {
  auto request = upgrade_request(target_.path, target_.host_header);
  if (auto w = co_await a->stream->write_all(support::bytes_of(request)); !w) {
    co_return std::unexpected(a->ended ? a->failure : "writing to the relay: " + w.error());
  }
  std::string head;
  std::vector<std::uint8_t> buf(4096);
  std::optional<std::size_t> end;
  while (!(end = find_head_end(head))) {
    // The size is tested before each read, so head can reach the limit plus one buffer: 8192 +
    // 4096 = 12288 bytes.
    if (head.size() > kMaxUpgradeHead) co_return std::unexpected("relay's upgrade answer too long");
    auto n = co_await a->stream->read_some(buf);
    if (a->ended) co_return std::unexpected(a->failure);
    if (!n) co_return std::unexpected("reading from the relay: " + n.error());
    if (*n == 0) co_return std::unexpected("relay closed the connection before answering the upgrade");
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (auto ok = parse_upgrade_response(std::string_view(head).substr(0, *end)); !ok) {
    co_return std::unexpected("upgrade refused: " + ok.error());
  }
  // Bytes read past the head already belong to the frame stream. If a read brings 157 bytes and
  // the head ends at 120, the other 37 are the whole Challenge frame (5 + 32) and would be lost if
  // not fed on.
  decoder.feed(support::bytes_of(std::string_view(head).substr(*end)));

  auto challenge = co_await next_frame(a, decoder);
  if (!challenge) co_return std::unexpected(challenge.error());
  if (!*challenge) co_return std::unexpected("relay closed the link before its challenge");
  if ((*challenge)->type != FrameType::Challenge) co_return std::unexpected("relay did not start with a challenge");
  Challenge ch{};
  // Relies on the decoder's length check for the type: the data must be exactly as long as the
  // array.
  std::copy((*challenge)->data.begin(), (*challenge)->data.end(), ch.begin());
  // The signed text is the whole canonical URL, not the split target, since the relay compares
  // against its own URLs in that form.
  auto signature = sign_registration(secret_.bytes(), url_.text(), ch);
  auto reg = encode_register(node_, signature);
  if (auto w = co_await a->stream->write_all(reg); !w) {
    co_return std::unexpected(a->ended ? a->failure : "writing to the relay: " + w.error());
  }
  auto answer = co_await next_frame(a, decoder);
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) co_return std::unexpected("relay refused the registration (closed the link)");
  if ((*answer)->type != FrameType::Registered) co_return std::unexpected("relay did not answer Registered");
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> LinkCore::run(std::shared_ptr<Attempt> a) {
  // Keeps the core alive while this coroutine is suspended; the user may have dropped the handle
  // by then.
  auto self = shared_from_this();
  if (auto c = co_await connect(a); !c) {
    end_attempt(a, c.error(), true);
    co_return;
  }
  deadline(a, options_.response_timeout, "timed out waiting for the relay's registration");
  Decoder decoder;
  if (auto r = co_await upgrade_and_register(a, decoder); !r) {
    end_attempt(a, r.error(), true);
    co_return;
  }
  a->timer.cancel();
  a->registered = true;
  // Reset only after a full registration, so a relay that accepts connections but refuses the node
  // is still retried at growing intervals.
  backoff_ = options_.redial_min;
  set_state(LinkState::Registered, "");
  // Started only now, so no packet can go out between the steps of the registration and no second
  // writer shares the stream with it.
  asio::co_spawn(strand_, write_loop(a), asio::detached);
  asio::co_spawn(strand_, ping_loop(a), asio::detached);

  while (!a->ended) {
    auto f = co_await next_frame(a, decoder);
    if (a->ended) co_return;
    if (!f) {
      end_attempt(a, f.error(), true);
      co_return;
    }
    if (!*f) {
      end_attempt(a, "relay closed the link", true);
      co_return;
    }
    const Frame& frame = **f;
    switch (frame.type) {
      case FrameType::Recv:
      case FrameType::PeerGone:
        deliver(frame);
        break;
      case FrameType::Ping:
        push_frame(encode_pong(std::span<const std::uint8_t, kPingSize>(frame.data.data(), kPingSize)));
        a->wake.cancel();
        break;
      // Nothing to do: next_frame() has already noted that bytes arrived, and the content is not
      // compared with the Ping.
      case FrameType::Pong:
        break;
      case FrameType::Goodbye:
        end_attempt(a, "relay said goodbye", true);
        co_return;
      // The types are listed without a default, so that a compiler can warn when a new FrameType
      // is not handled here.
      case FrameType::Challenge:
      case FrameType::Register:
      case FrameType::Registered:
      case FrameType::Send:
        end_attempt(a, "relay sent an unexpected frame", true);
        co_return;
    }
  }
}

// Callbacks run on the strand, so a slow one holds up this link's reading, writing and pings.
void LinkCore::deliver(const Frame& frame) {
  if (closed_) return;
  PublicKey node(frame.node);
  if (frame.type == FrameType::Recv) {
    if (callbacks_.on_receive) callbacks_.on_receive(node, frame.data);
    return;
  }
  if (callbacks_.on_peer_gone) callbacks_.on_peer_gone(node);
}

asio::awaitable<void> LinkCore::write_loop(std::shared_ptr<Attempt> a) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> batch;
  while (!a->ended) {
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      // The first frame is taken whatever its size: the largest one is 5 + 65536 = 65541 bytes,
      // over kWriteBatch, and would otherwise stay queued for good.
      while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front().size() <= kWriteBatch)) {
        batch.insert(batch.end(), queue_.front().begin(), queue_.front().end());
        // Bytes leave the count when they enter the batch, so the batch being written no longer
        // takes room from send().
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
      }
    }
    if (batch.empty()) {
      if (a->saying_goodbye) {
        end_attempt(a, "closed", false);
        co_return;
      }
      // Sleeps until someone cancels the timer. The queue check and this wait run in one step on
      // the strand, so a posted wake-up cannot fall between them; one that comes during a write
      // finds no waiter, but the loop looks at the queue again anyway.
      a->wake.expires_at(asio::steady_timer::time_point::max());
      co_await a->wake.async_wait(use_tuple);
      continue;
    }
    auto w = co_await a->stream->write_all(batch);
    if (a->ended) co_return;
    if (!w) {
      end_attempt(a, "writing to the relay: " + w.error(), true);
      co_return;
    }
  }
}

// Each round lasts ping_interval plus response_timeout: with 20 s and 5 s, Pings go out 20, 45 and
// 70 s after registration.
asio::awaitable<void> LinkCore::ping_loop(std::shared_ptr<Attempt> a) {
  auto self = shared_from_this();
  while (!a->ended) {
    a->pinger.expires_after(options_.ping_interval);
    auto [ec] = co_await a->pinger.async_wait(use_tuple);
    if (ec || a->ended) co_return;
    std::array<std::uint8_t, kPingSize> data{};
    support::fill_random(data);
    // Taken before the Ping is queued, so time it spends behind other frames counts against
    // response_timeout too.
    auto sent = Clock::now();
    push_frame(encode_ping(data));
    a->wake.cancel();
    a->pinger.expires_after(options_.response_timeout);
    auto [ec2] = co_await a->pinger.async_wait(use_tuple);
    if (ec2 || a->ended) co_return;
    // Any frame from the relay since the Ping shows the link alive.
    if (a->last_received < sent) {
      end_attempt(a, "relay did not answer a Ping", true);
      co_return;
    }
  }
}

// Separate from LinkCore because the core's coroutines and handlers hold references to it; its own
// destructor would not run while the link is up, but the handle's does.
class LinkHandle final : public ClientLink {
 public:
  explicit LinkHandle(std::shared_ptr<LinkCore> core) : core_(std::move(core)) {}
  // Releasing the handle ends the link, as close() does.
  ~LinkHandle() override { core_->close(); }
  const RelayUrl& url() const override { return core_->url(); }
  void start() override { core_->start(); }
  bool send(const PublicKey& destination, std::span<const std::uint8_t> packet) override {
    return core_->send(destination, packet);
  }
  void redial_now() override { core_->redial_now(); }
  void close() override { core_->close(); }
  LinkState state() const override { return core_->state(); }
  std::string last_error() const override { return core_->last_error(); }

 private:
  std::shared_ptr<LinkCore> core_;
};

}  // namespace

std::string_view to_string(LinkState state) {
  switch (state) {
    case LinkState::Connecting: return "connecting";
    case LinkState::Registered: return "registered";
    case LinkState::Waiting: return "waiting";
    case LinkState::Closed: return "closed";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

// Refuses an undiallable URL here, before anything is started; no connection is made until
// start(). The target holds its own copies of the URL's parts, so url can be moved into the core
// afterwards.
std::expected<std::shared_ptr<ClientLink>, Error> ClientLink::create(asio::any_io_executor executor, RelayUrl url,
                                                                    SecretKey secret, Callbacks callbacks,
                                                                    ClientLinkOptions options) {
  auto target = target_of(url);
  if (!target) return std::unexpected(target.error());
  auto core = std::make_shared<LinkCore>(std::move(executor), std::move(url), std::move(*target), std::move(secret),
                                         std::move(callbacks), options);
  return std::make_shared<LinkHandle>(std::move(core));
}

void add_trust_anchor_for_testing(std::string pem) { add_client_trust_anchor(std::move(pem)); }

}  // namespace mirel::p2p::relay
