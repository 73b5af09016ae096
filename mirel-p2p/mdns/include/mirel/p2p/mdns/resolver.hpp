// The local-discovery lookup service: finds nodes on the attached networks by one-shot mDNS
// queries. It only resolves: it never answers a query and never advertises anything, and it
// needs no daemon (plain UDP sockets from ephemeral ports; responders answer by unicast).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mirel/p2p/lookup.hpp"

namespace mirel::p2p::mdns {

struct ResolverTimings {
  // When the queries of one lookup go out, from its start, while its stream is held.
  std::vector<std::chrono::milliseconds> query_at{std::chrono::milliseconds(0), std::chrono::milliseconds(1000),
                                                  std::chrono::milliseconds(3000), std::chrono::milliseconds(7000)};
  // How long answers are still taken after the last query; then the stream ends. Past the
  // 8 s budget of a dial that has only local discovery to go on, so such a dial ends by its
  // own time-out, not by a lookup that gave up a moment before it.
  std::chrono::milliseconds linger{std::chrono::milliseconds(2000)};
};

class LocalLookup : public AddressLookup {
 public:
  // Opens and configures the sockets (an IPv4 and an IPv6 one, whichever the host has) and
  // nothing more: no query leaves and nothing is read before the first resolve(). Fails
  // with a description when `service` is not a valid service name, no interface is up and
  // multicast-capable, or no socket opens.
  static std::expected<std::shared_ptr<LocalLookup>, Error> open(asio::any_io_executor executor,
                                                                 std::string_view service,
                                                                 ResolverTimings timings = {});

  // Reads the interfaces again and queries for `node` on every one that is up and
  // multicast-capable. Each answer that brings addresses not seen before by this lookup is
  // an item (provenance "mdns"). Never nullptr while open.
  std::unique_ptr<LookupStream> resolve(const PublicKey& node) override;

  // Closes the sockets and ends every stream. Also done when the last reference goes.
  asio::awaitable<void> close();
  // How many of the sockets are open (for tests of the close).
  std::size_t open_sockets() const;

  ~LocalLookup() override;

  struct Core;

 private:
  explicit LocalLookup(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace mirel::p2p::mdns
