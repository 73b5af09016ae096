/*
 * Connects endpoints inside one process by letting them share a NetState, guarded by a single
 * mutex. bind() registers an endpoint's state by node id, connect() hands back an attempt, and its
 * handshake() finds the target in that registry, fills in the two sides of a LinkState and queues
 * the link for the peer's accept(). Side 0 is the dialler and side 1 the acceptor; a side has
 * ended once its error is set. Operations that wait pass a predicate to wait_until, and that
 * predicate both tests the condition and takes the result. Code that changes what a predicate
 * reads calls wake_locked() before it releases the mutex.
 */
#include <stdexcept>

#include <fmt/format.h>

#include "fake_streams.hpp"

namespace mirel::p2p::fake {

namespace {

// The transport code handshake() fails with when the dialled ALPN is not among the peer's.
constexpr std::uint64_t kNoApplicationProtocol = 0x178;

// Mirrors ConnectionError for the peer of a side closed by `code` and `reason`.
ConnectionError closed_by_peer(std::uint64_t code, Bytes reason) {
  return ConnectionError::application_closed(code, std::move(reason));
}

ConnectionError locally_closed() { return ConnectionError::of(ConnectionError::Kind::LocallyClosed); }

// Ends every link of an endpoint that is closing: this endpoint's side sees LocallyClosed,
// the peer an application close with code 0.
void close_links_locked(EndpointState& ep) {
  // The caller holds the network's mutex. An error already set is kept, so a connection that ended
  // earlier still reports its first reason.
  for (auto& weak : ep.links) {
    auto link = weak.lock();
    if (!link) continue;
    // Both sides are tested because an endpoint can dial itself. Then the first pass gives side 0
    // LocallyClosed and side 1 the application close, and the second pass changes nothing.
    for (int s = 0; s < 2; ++s) {
      if (link->sides[s].endpoint.lock().get() != &ep) continue;
      if (!link->sides[s].error) link->sides[s].error = locally_closed();
      if (!link->sides[1 - s].error) link->sides[1 - s].error = closed_by_peer(0, {});
    }
  }
  // Connections that accept() has not taken yet are dropped; their diallers were already told by
  // the loop above.
  ep.incoming.clear();
}

// A lookup that finds nothing: connect() skips a null stream, so this adds no addresses to a dial.
class FakeLocalLookup final : public AddressLookup {
 public:
  std::unique_ptr<LookupStream> resolve(const PublicKey&) override { return nullptr; }
};

// Fills one side from its own endpoint's config, under the network's mutex. It leaves error,
// accept_queue and datagrams alone, so establish_locked() can call it for side 1 without losing
// streams queued there during 0-RTT. A null peer means that no answer has come yet, and the paths
// stay as they are.
void setup_side(SideState& side, const std::shared_ptr<EndpointState>& ep, const PublicKey& remote,
                const EndpointState* peer) {
  side.endpoint = ep;
  side.remote = remote;
  side.datagrams_enabled = ep->config.transport.datagrams_enabled;
  const auto& transport = ep->config.transport;
  // Without a configured limit, an endpoint that accepts connections grants its peer 100 streams
  // and one that only dials grants 0. In the second case the peer's open_bi() waits, since 0 open
  // streams already reach the limit.
  side.max_streams = transport.max_concurrent_bidi_streams.value_or(ep->config.accept_incoming ? 100 : 0);
  side.receive_window = transport.stream_receive_window;
  side.send_buffer = transport.stream_send_buffer;
  side.datagram_queue = transport.datagram_send_queue;
  if (peer != nullptr) {
    side.paths = {TransportAddr(peer->direct)};
    side.selected = side.paths.front();
  }
}

// Creates the handle for one side and lists it with the endpoint. The endpoint keeps only weak
// references, so the user's handle decides when the connection closes. The caller holds the mutex
// and must not let the last handle go while holding it, because ~FakeConnection locks it too.
std::shared_ptr<FakeConnection> register_connection(const std::shared_ptr<NetState>& net,
                                                    const std::shared_ptr<LinkState>& link, int side,
                                                    EndpointState& ep) {
  auto conn = std::make_shared<FakeConnection>(net, link, side);
  // Copied before the dialler gets the handle, so its very first operation already follows the
  // script. The accepting side keeps its defaults.
  if (side == 0) link->sides[0].script = net->script.dialled;
  std::erase_if(ep.connections, [](const auto& w) { return w.expired(); });
  ep.connections.push_back(conn);
  std::erase_if(ep.links, [](const auto& w) { return w.expired(); });
  // An accepted link was already listed by establish_locked() and now appears twice. That does no
  // harm, as close_links_locked() sets only errors that are still missing.
  ep.links.push_back(link);
  return conn;
}

}  // namespace

// ---------------------------------------------------------------------------- network

FakeNetwork::FakeNetwork() : net_(std::make_shared<NetState>()) {}

// make_shared cannot reach the private constructor, hence the plain new.
std::shared_ptr<FakeNetwork> FakeNetwork::create() { return std::shared_ptr<FakeNetwork>(new FakeNetwork()); }

asio::awaitable<std::expected<std::shared_ptr<Endpoint>, Error>> FakeNetwork::bind(asio::any_io_executor,
                                                                                    EndpointConfig config) {
  std::lock_guard lock(net_->mutex);
  if (net_->script.bind_error) co_return std::unexpected(Error(*net_->script.bind_error));
  auto state = std::make_shared<EndpointState>(std::move(config));
  // The port counter belongs to the network, so each bind gives out the next number. No socket is
  // opened on it.
  state->direct = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), net_->next_port++);
  // The registry holds a weak reference. Binding the same id again replaces the entry, and dials
  // then reach the newer endpoint; close() of the older one has to allow for this.
  net_->endpoints[state->id] = state;
  co_return std::make_shared<FakeEndpoint>(net_, state);
}

void FakeNetwork::script(const std::function<void(Script&)>& change) {
  std::lock_guard lock(net_->mutex);
  // The callback runs with the mutex held, so it should only edit the script: the other methods of
  // the network, its endpoints and connections take the same mutex.
  change(net_->script);
  net_->wake_locked();
}

Script FakeNetwork::script() const {
  std::lock_guard lock(net_->mutex);
  return net_->script;
}

// ---------------------------------------------------------------------------- connecting

class FakeConnecting final : public Connecting {
 public:
  FakeConnecting(std::shared_ptr<NetState> net, std::shared_ptr<EndpointState> ep, PublicKey target, std::string alpn)
      : net_(std::move(net)), ep_(std::move(ep)), target_(target), alpn_(std::move(alpn)) {}

  // Dropping an attempt that was never established ends the early connection that zero_rtt()
  // handed out. Without a link there is nothing to end.
  ~FakeConnecting() override {
    std::lock_guard lock(net_->mutex);
    if (link_ && !established_) {
      link_->end_locked(locally_closed(), locally_closed());
      net_->wake_locked();
    }
  }

  // Gives a usable connection before the peer has answered, or null when a link exists already,
  // the script turns 0-RTT off, or this endpoint holds no ticket for the target. Tickets come from
  // earlier successful handshakes.
  std::shared_ptr<Connection> zero_rtt() override {
    std::lock_guard lock(net_->mutex);
    if (link_ || !net_->script.zero_rtt_available || ep_->tickets.count(target_) == 0) return nullptr;
    link_ = std::make_shared<LinkState>();
    // While this is set, open_bi() marks new streams as 0-RTT, which lets a rejection find them
    // later.
    link_->zero_rtt_pending = true;
    setup_side(link_->sides[0], ep_, target_, nullptr);
    auto conn = register_connection(net_, link_, 0, *ep_);
    connection_ = conn;
    return conn;
  }

  // Waits until the attempt is decided, then joins the sides or reports the failure. The predicate
  // settles only the outcome and the peer; the link is changed afterwards in establish_locked(),
  // under a newly taken lock.
  asio::awaitable<std::expected<Established, ConnectionError>> handshake() override {
    std::optional<ConnectionError> failure;
    std::shared_ptr<EndpointState> peer;
    bool attempted_zero_rtt = false;
    {
      std::lock_guard lock(net_->mutex);
      // At this point a link can come from zero_rtt(), so its presence marks an early attempt.
      attempted_zero_rtt = link_ != nullptr;
    }
    // Returning true with failure set means failed, true without it means the peer answered, and
    // false means keep waiting. The order decides which knob wins: a local close comes first, then
    // handshake_error, which therefore beats handshake_hangs, then the peer's state, the 0-RTT
    // verdict and last the ALPN.
    auto reached = [&] {
      if (ep_->closed) {
        failure = locally_closed();
        return true;
      }
      if (link_ && link_->sides[0].error) {
        failure = *link_->sides[0].error;
        return true;
      }
      const auto& script = net_->script;
      if (script.handshake_error) {
        failure = *script.handshake_error;
        return true;
      }
      if (script.handshake_hangs) return false;
      // Looked up anew on each check, so a peer that has closed or been replaced in the meantime
      // is noticed.
      auto it = net_->endpoints.find(target_);
      peer = it == net_->endpoints.end() ? nullptr : it->second.lock();
      if (!peer || peer->closed || !peer->config.accept_incoming) return false;  // nobody answers
      if (attempted_zero_rtt) {
        // The verdict knobs matter only after zero_rtt(); a plain dial passes even when the script
        // says Hang or Fail. Accept, Reject and ByPeer are settled in establish_locked().
        if (script.zero_rtt_verdict == ZeroRttVerdict::Hang) return false;
        if (script.zero_rtt_verdict == ZeroRttVerdict::Fail) {
          failure = ConnectionError::transport_error(1, "0-RTT handshake failed");
          return true;
        }
      }
      const auto& alpns = peer->config.alpns;
      if (std::find(alpns.begin(), alpns.end(), alpn_) == alpns.end()) {
        failure = ConnectionError::transport_error(kNoApplicationProtocol, "no application protocol");
        return true;
      }
      return true;
    };
    try {
      co_await wait_until(net_, reached);
    } catch (...) {
      // Abandoned: the attempt ends, and with it an early connection.
      std::lock_guard lock(net_->mutex);
      // Keeps the destructor from ending the link a second time; here the flag means finished, not
      // connected.
      established_ = true;
      if (link_) link_->end_locked(locally_closed(), locally_closed());
      net_->wake_locked();
      throw;
    }

    // The connection is taken out of the locked section: releasing it locks the network.
    std::shared_ptr<FakeConnection> conn;
    Connecting::ZeroRtt verdict = ZeroRtt::NotAttempted;
    {
      std::lock_guard lock(net_->mutex);
      if (!failure) verdict = establish_locked(peer, conn);
      // On failure only an early connection has a link. Its dialling side ends with the same error
      // that handshake() returns.
      if (failure && link_) link_->end_locked(*failure, locally_closed());
      net_->wake_locked();
    }
    if (failure) co_return std::unexpected(*failure);
    // The early connection is held weakly, so its user may have released it between the wait and
    // the lock. There is then no handle left to return.
    if (!conn) co_return std::unexpected(locally_closed());
    Established result;
    result.connection = std::move(conn);
    result.zero_rtt = verdict;
    co_return result;
  }

 private:
  // Joins the two sides once the peer has answered; gives the 0-RTT verdict.
  Connecting::ZeroRtt establish_locked(const std::shared_ptr<EndpointState>& peer_ptr,
                                       std::shared_ptr<FakeConnection>& conn) {
    EndpointState& peer = *peer_ptr;
    Connecting::ZeroRtt verdict = ZeroRtt::NotAttempted;
    // A plain dial gets its link only now that the peer is known, so both paths and config can be
    // filled in at once.
    if (!link_) {
      link_ = std::make_shared<LinkState>();
      setup_side(link_->sides[0], ep_, target_, &peer);
      conn = register_connection(net_, link_, 0, *ep_);
      connection_ = conn;
    } else {
      conn = connection_.lock();
      // zero_rtt() set up this side without a peer, so its paths are filled in here.
      link_->sides[0].paths = {TransportAddr(peer.direct)};
      link_->sides[0].selected = link_->sides[0].paths.front();
      // ByPeer follows the accepting endpoint's config: with accept_zero_rtt false the result is
      // Rejected, although the connection itself still goes on.
      bool accept = net_->script.zero_rtt_verdict == ZeroRttVerdict::Accept ||
                    (net_->script.zero_rtt_verdict == ZeroRttVerdict::ByPeer && peer.config.accept_zero_rtt);
      verdict = accept ? ZeroRtt::Accepted : ZeroRtt::Rejected;
      if (!accept) {
        for (auto& s : link_->streams) {
          if (!s->zero_rtt) continue;
          s->rejected = true;
          // A rejected stream gives its place in the peer's stream limit back, so the dialler can
          // open a new one to resend.
          link_->release_slot_locked(*s);
        }
        std::erase_if(link_->sides[1].accept_queue, [](const auto& s) { return s->rejected; });
      }
      // Must come after the rejection loop, which picks its streams by this flag. Streams opened
      // from here on are ordinary ones, as zero_rtt_pending is cleared too.
      for (auto& s : link_->streams) s->zero_rtt = false;
      link_->zero_rtt_pending = false;
    }
    setup_side(link_->sides[1], peer_ptr, ep_->id, ep_.get());
    std::erase_if(peer.links, [](const auto& w) { return w.expired(); });
    peer.links.push_back(link_);
    // This is what accept() waits for. Listing the link in peer.links as well lets a closing peer
    // end connections it has not accepted yet.
    peer.incoming.push_back(link_);
    // Later dials from this endpoint to the same node may now use zero_rtt().
    ep_->tickets.insert(target_);
    established_ = true;
    return verdict;
  }

  std::shared_ptr<NetState> net_;
  std::shared_ptr<EndpointState> ep_;
  PublicKey target_;
  std::string alpn_;
  std::shared_ptr<LinkState> link_;
  std::weak_ptr<FakeConnection> connection_;
  bool established_ = false;
};

// ---------------------------------------------------------------------------- endpoint

FakeEndpoint::FakeEndpoint(std::shared_ptr<NetState> net, std::shared_ptr<EndpointState> state)
    : net_(std::move(net)), state_(std::move(state)) {}

// Does the teardown of close() without the wait. The registry entry may stay behind, which
// handshake() copes with by checking both for an expired reference and for closed.
FakeEndpoint::~FakeEndpoint() {
  std::lock_guard lock(net_->mutex);
  if (state_->closed) return;
  state_->closed = true;
  close_links_locked(*state_);
  net_->wake_locked();
}

PublicKey FakeEndpoint::node_id() const { return state_->id; }

std::vector<TransportAddr> FakeEndpoint::addrs() const {
  std::lock_guard lock(net_->mutex);
  if (state_->closed) return {};
  std::vector<TransportAddr> out;
  if (auto home = state_->home_relay()) out.emplace_back(*home);
  out.emplace_back(state_->direct);
  return out;
}

// Collects addresses and records the dial; nothing is sent to the peer until handshake().
// Addresses only have to exist, because the peer is found by node id and not by where they point.
asio::awaitable<std::expected<std::unique_ptr<Connecting>, Error>> FakeEndpoint::connect(EndpointAddr addr,
                                                                                          std::string alpn) {
  std::vector<std::shared_ptr<AddressLookup>> lookups;
  {
    std::lock_guard lock(net_->mutex);
    if (state_->closed) co_return std::unexpected(Error("endpoint closed"));
    if (net_->script.connect_error) co_return std::unexpected(Error(*net_->script.connect_error));
    // Copied so that the mutex is not held while the lookups are awaited below.
    lookups = state_->lookups;
  }
  for (auto& lookup : lookups) {
    auto stream = lookup->resolve(addr.node_id);
    if (!stream) continue;
    while (auto item = co_await stream->next()) addr.addrs.insert(item->addrs.begin(), item->addrs.end());
  }
  if (addr.addrs.empty()) {
    co_return std::unexpected(Error(fmt::format("no address for {}", addr.node_id.short_label())));
  }
  std::lock_guard lock(net_->mutex);
  // The endpoint may have closed while the lookups ran, so the earlier check is repeated.
  if (state_->closed) co_return std::unexpected(Error("endpoint closed"));
  state_->dials.emplace_back(addr, alpn);
  co_return std::make_unique<FakeConnecting>(net_, state_, addr.node_id, std::move(alpn));
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> FakeEndpoint::accept() {
  std::shared_ptr<LinkState> link;
  bool closed = false;
  // Testing and popping happen in one predicate call, so two waiting accepts cannot take the same
  // link.
  auto ready = [&] {
    if (state_->closed) {
      closed = true;
      return true;
    }
    if (state_->incoming.empty()) return false;
    link = state_->incoming.front();
    state_->incoming.pop_front();
    return true;
  };
  co_await wait_until(net_, ready);
  if (closed) co_return std::unexpected(Error("endpoint closed"));
  std::lock_guard lock(net_->mutex);
  // The dialler may have ended the link by now. The connection is still returned, and its
  // operations report the error.
  co_return register_connection(net_, link, 1, *state_);
}

std::expected<std::vector<RelayUrl>, Error> FakeEndpoint::peer_relays(const PublicKey& node) const {
  std::lock_guard lock(net_->mutex);
  if (state_->closed) return std::unexpected(Error("endpoint closed"));
  // A value from set_peer_relays() wins even when it is an empty list.
  if (auto it = state_->peer_relays.find(node); it != state_->peer_relays.end()) return it->second;
  // The count() test comes first because operator[] would insert an entry for an unknown node.
  // Such a node yields an empty list, not an error.
  auto peer = net_->endpoints.count(node) ? net_->endpoints[node].lock() : nullptr;
  if (!peer) return std::vector<RelayUrl>{};
  auto home = peer->home_relay();
  return home ? std::vector<RelayUrl>{*home} : std::vector<RelayUrl>{};
}

std::expected<std::shared_ptr<AddressLookup>, Error> FakeEndpoint::make_local_lookup(std::string) {
  std::lock_guard lock(net_->mutex);
  if (net_->script.local_lookup_error) return std::unexpected(Error(*net_->script.local_lookup_error));
  return std::make_shared<FakeLocalLookup>();
}

std::expected<void, Error> FakeEndpoint::add_lookup(std::shared_ptr<AddressLookup> lookup) {
  std::lock_guard lock(net_->mutex);
  if (state_->closed) return std::unexpected(Error("endpoint closed"));
  state_->lookups.push_back(std::move(lookup));
  return {};
}

asio::awaitable<void> FakeEndpoint::network_change() {
  std::lock_guard lock(net_->mutex);
  // Thrown inside the coroutine, so the caller meets it at co_await.
  if (net_->script.network_change_failure) throw std::runtime_error(*net_->script.network_change_failure);
  if (!state_->closed) ++state_->network_changes;
  co_return;
}

bool FakeEndpoint::is_closed() const {
  std::lock_guard lock(net_->mutex);
  return state_->closed;
}

// Teardown happens once and before the wait, so peers see the close even while close_hangs holds
// this call back. A second close() skips the teardown but still waits on that knob.
asio::awaitable<void> FakeEndpoint::close() {
  {
    std::lock_guard lock(net_->mutex);
    if (!state_->closed) {
      state_->closed = true;
      // Erases the entry only if it is still this endpoint's. If A was bound, then B with the same
      // id, closing A must leave B reachable.
      if (auto it = net_->endpoints.find(state_->id); it != net_->endpoints.end() && it->second.lock() == state_) {
        net_->endpoints.erase(it);
      }
      close_links_locked(*state_);
      net_->wake_locked();
    }
  }
  auto done = [this] { return !net_->script.close_hangs; };
  co_await wait_until(net_, done);
}

const EndpointConfig& FakeEndpoint::config() const { return state_->config; }

std::vector<std::shared_ptr<AddressLookup>> FakeEndpoint::lookups() const {
  std::lock_guard lock(net_->mutex);
  return state_->lookups;
}

std::size_t FakeEndpoint::network_changes() const {
  std::lock_guard lock(net_->mutex);
  return state_->network_changes;
}

std::vector<std::pair<EndpointAddr, std::string>> FakeEndpoint::dials() const {
  std::lock_guard lock(net_->mutex);
  return state_->dials;
}

// The returned handles are strong: while a test holds one, the connection does not close by
// release.
std::vector<std::shared_ptr<FakeConnection>> FakeEndpoint::connections() const {
  std::lock_guard lock(net_->mutex);
  std::vector<std::shared_ptr<FakeConnection>> out;
  for (const auto& w : state_->connections) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

void FakeEndpoint::set_peer_relays(const PublicKey& node, std::vector<RelayUrl> relays) {
  std::lock_guard lock(net_->mutex);
  state_->peer_relays[node] = std::move(relays);
}

// Read without the lock, since bind() sets the address before it hands the endpoint out.
asio::ip::udp::endpoint FakeEndpoint::direct_addr() const { return state_->direct; }

// ---------------------------------------------------------------------------- connection

FakeConnection::FakeConnection(std::shared_ptr<NetState> net, std::shared_ptr<LinkState> link, int side)
    : net_(std::move(net)), link_(std::move(link)), side_(side) {}

FakeConnection::~FakeConnection() {
  // Releasing the last handle closes the connection with code 0.
  std::lock_guard lock(net_->mutex);
  auto& me = link_->sides[side_];
  if (me.error) return;
  me.error = locally_closed();
  // If the peer's side ended first, its own reason stays.
  if (!link_->sides[1 - side_].error) link_->sides[1 - side_].error = closed_by_peer(0, {});
  net_->wake_locked();
}

PublicKey FakeConnection::remote_node_id() const {
  std::lock_guard lock(net_->mutex);
  return link_->sides[side_].remote;
}

// Waits for a free place in the peer's stream limit. The place is taken in the same predicate call
// that finds it free, so concurrent calls cannot overshoot the limit.
asio::awaitable<std::expected<BiStream, ConnectionError>> FakeConnection::open_bi() {
  std::optional<ConnectionError> failure;
  std::shared_ptr<StreamState> stream;
  auto ready = [&] {
    auto& me = link_->sides[side_];
    if (me.error) {
      failure = *me.error;
      return true;
    }
    if (me.script.open_bi_error) {
      failure = *me.script.open_bi_error;
      return true;
    }
    if (me.script.open_bi_hangs) return false;
    // With a limit of 2 and 2 streams open this waits; once one gives its place back, 1 is below 2
    // and the stream opens.
    if (me.open_streams >= link_->sides[1 - side_].max_streams) return false;
    stream = std::make_shared<StreamState>();
    stream->id = net_->next_stream_id++;
    stream->opener = side_;
    stream->zero_rtt = link_->zero_rtt_pending;
    stream->early = link_->zero_rtt_pending;
    ++me.open_streams;
    link_->streams.push_back(stream);
    return true;
  };
  co_await wait_until(net_, ready);
  if (failure) co_return std::unexpected(*failure);
  co_return make_bi_stream(net_, link_, stream, side_);
}

asio::awaitable<std::expected<BiStream, ConnectionError>> FakeConnection::accept_bi() {
  std::optional<ConnectionError> failure;
  std::shared_ptr<StreamState> stream;
  auto ready = [&] {
    auto& me = link_->sides[side_];
    // The error is tested before the queue, so streams still queued when the connection ends are
    // not handed out. read_datagram() does it the other way round.
    if (me.error) {
      failure = *me.error;
      return true;
    }
    if (me.accept_queue.empty()) return false;
    stream = me.accept_queue.front();
    me.accept_queue.pop_front();
    return true;
  };
  co_await wait_until(net_, ready);
  if (failure) co_return std::unexpected(*failure);
  co_return make_bi_stream(net_, link_, stream, side_);
}

// Never waits: the result is an immediate error or a datagram placed in the peer's queue.
std::expected<void, SendDatagramError> FakeConnection::send_datagram(Bytes data) {
  std::lock_guard lock(net_->mutex);
  auto& me = link_->sides[side_];
  auto& peer = link_->sides[1 - side_];
  if (me.error) return std::unexpected(SendDatagramError{SendDatagramError::Kind::ConnectionLost, *me.error});
  if (!me.datagrams_enabled) return std::unexpected(SendDatagramError{SendDatagramError::Kind::Disabled, {}});
  if (!peer.datagrams_enabled || !me.script.max_datagram_size) {
    return std::unexpected(SendDatagramError{SendDatagramError::Kind::UnsupportedByPeer, {}});
  }
  // A datagram of exactly the maximum size passes: with 1200, 1200 bytes are sent and 1201 are
  // TooLarge.
  if (data.size() > *me.script.max_datagram_size) {
    return std::unexpected(SendDatagramError{SendDatagramError::Kind::TooLarge, {}});
  }
  // The unread datagrams stand for this side's send queue: when it is full, the oldest
  // makes room.
  if (peer.datagrams.size() >= me.datagram_queue && !peer.datagrams.empty()) peer.datagrams.pop_front();
  // With a queue size of 0 nothing is popped from an empty queue, so one unread datagram is still
  // kept and the next one replaces it.
  peer.datagrams.push_back(std::move(data));
  net_->wake_locked();
  return {};
}

asio::awaitable<std::expected<Bytes, ConnectionError>> FakeConnection::read_datagram() {
  std::optional<ConnectionError> failure;
  Bytes got;
  auto ready = [&] {
    auto& me = link_->sides[side_];
    // The scripted error comes before queued datagrams, while a real close comes after them: what
    // arrived before the end can still be read.
    if (me.script.read_datagram_error) {
      failure = *me.script.read_datagram_error;
      return true;
    }
    if (!me.datagrams.empty()) {
      got = std::move(me.datagrams.front());
      me.datagrams.pop_front();
      return true;
    }
    if (me.error) {
      failure = *me.error;
      return true;
    }
    return false;
  };
  co_await wait_until(net_, ready);
  if (failure) co_return std::unexpected(*failure);
  co_return got;
}

std::optional<std::size_t> FakeConnection::max_datagram_size() const {
  std::lock_guard lock(net_->mutex);
  const auto& me = link_->sides[side_];
  // Nothing once this side has ended, or when either endpoint has datagrams disabled.
  if (me.error || !me.datagrams_enabled || !link_->sides[1 - side_].datagrams_enabled) return std::nullopt;
  return me.script.max_datagram_size;
}

std::size_t FakeConnection::datagram_send_buffer_space() const {
  std::lock_guard lock(net_->mutex);
  const auto& me = link_->sides[side_];
  if (me.script.datagram_send_buffer_space) return *me.script.datagram_send_buffer_space;
  std::size_t queued = link_->sides[1 - side_].datagrams.size();
  // With 4 places, 1 unread datagram and a size of 1200, the space is 3 * 1200 = 3600 bytes. The
  // comparison guards the unsigned subtraction, as a queue of size 0 can hold one datagram.
  std::size_t free = queued < me.datagram_queue ? me.datagram_queue - queued : 0;
  return free * me.script.max_datagram_size.value_or(1200);
}

void FakeConnection::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  std::lock_guard lock(net_->mutex);
  auto& me = link_->sides[side_];
  // The first end counts; closing again changes neither side's reason.
  if (me.error) return;
  me.error = locally_closed();
  if (!link_->sides[1 - side_].error) {
    // The reason is copied, because the span is only borrowed from the caller.
    link_->sides[1 - side_].error = closed_by_peer(code, Bytes(reason.begin(), reason.end()));
  }
  net_->wake_locked();
}

std::optional<ConnectionError> FakeConnection::close_reason() const {
  std::lock_guard lock(net_->mutex);
  return link_->sides[side_].error;
}

// Returns at once if this side has already ended, with the same reason close_reason() gives.
asio::awaitable<ConnectionError> FakeConnection::closed() {
  ConnectionError reason;
  auto ready = [&] {
    if (!link_->sides[side_].error) return false;
    reason = *link_->sides[side_].error;
    return true;
  };
  co_await wait_until(net_, ready);
  co_return reason;
}

std::vector<TransportAddr> FakeConnection::paths() const {
  std::lock_guard lock(net_->mutex);
  return link_->sides[side_].paths;
}

std::optional<TransportAddr> FakeConnection::selected_path() const {
  std::lock_guard lock(net_->mutex);
  return link_->sides[side_].selected;
}

void FakeConnection::script(const std::function<void(ConnectionScript&)>& change) {
  std::lock_guard lock(net_->mutex);
  change(link_->sides[side_].script);
  net_->wake_locked();
}

// Wakes nobody, as paths() and selected_path() just read the current values. Whether selected is
// among the paths is not checked.
void FakeConnection::set_paths(std::vector<TransportAddr> paths, std::optional<TransportAddr> selected) {
  std::lock_guard lock(net_->mutex);
  link_->sides[side_].paths = std::move(paths);
  link_->sides[side_].selected = std::move(selected);
}

void FakeConnection::end(ConnectionError local, ConnectionError remote) {
  std::lock_guard lock(net_->mutex);
  // end_locked() takes side 0's error first. Called on side 1 with local TimedOut and remote
  // Reset, it must get Reset, then TimedOut.
  if (side_ == 0) {
    link_->end_locked(std::move(local), std::move(remote));
  } else {
    link_->end_locked(std::move(remote), std::move(local));
  }
  net_->wake_locked();
}

std::size_t FakeConnection::open_streams() const {
  std::lock_guard lock(net_->mutex);
  return link_->sides[side_].open_streams;
}

}  // namespace mirel::p2p::fake
