// Address-lookup services: how an endpoint learns where a node id can be reached. An
// endpoint asks every lookup service it has when it dials a node and merges the answers
// with the addresses the dial was given.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "mirel/p2p/types.hpp"

namespace mirel::p2p {

// One answer of a lookup service.
struct LookupItem {
  PublicKey node_id;
  std::set<TransportAddr> addrs;
  std::string provenance;  // which service answered, for diagnostics
  std::optional<std::chrono::system_clock::time_point> last_updated;
};

// The answers of one lookup, as they arrive.
class LookupStream {
 public:
  virtual ~LookupStream() = default;
  // The next answer, or nothing once the stream has ended. One caller at a time.
  // Honours cancellation (see Endpoint); a cancelled call may lose no answer.
  virtual asio::awaitable<std::optional<LookupItem>> next() = 0;
  // Lower and optional upper bound of the answers still to come.
  virtual std::pair<std::size_t, std::optional<std::size_t>> size_hint() const { return {0, std::nullopt}; }
};

// What an endpoint publishes about itself.
struct EndpointData {
  PublicKey node_id;
  std::set<TransportAddr> addrs;
};

// A lookup service. Its operations are called from the facility's threads, possibly at
// once from several, and must not block.
class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  // Starts a lookup of `node`; nullptr when this service knows nothing about it.
  virtual std::unique_ptr<LookupStream> resolve(const PublicKey& node) = 0;
  // Called with the endpoint's own data when its addresses change. Does nothing by default.
  virtual void publish(const EndpointData& data) { (void)data; }
};

}  // namespace mirel::p2p
