// The real peer-to-peer facility: our QUIC endpoint behind the facility interface.
// Connections run over direct UDP paths and over our own relay protocol (mirel-p2p/relay;
// only relays speaking it work); a connection goes direct when one side's candidates reach
// the other (no hole punching). Local discovery resolves by one-shot mDNS queries
// (mirel-p2p/mdns).
#pragma once

#include <memory>

#include "mirel/p2p/endpoint.hpp"
#include "mirel/p2p/quic/endpoint.hpp"

namespace mirel::p2p::quic {

// The constants of the facility's endpoints; tests run them short.
struct FacilityOptions {
  PathConfig paths{};
  // A link to a relay other than the home relay closes after this long without a path.
  std::chrono::milliseconds relay_idle{60000};
  relay::ClientLinkOptions relay_link{};
};

std::shared_ptr<p2p::Facility> make_facility(FacilityOptions options = {});

// Test seam: makes an endpoint of this facility forget one of its connections without
// telling the peer, as a restarted peer would; the peer's next packet is then answered
// with a stateless reset.
void forget_connection_for_test(p2p::Endpoint& endpoint, p2p::Connection& connection);

}  // namespace mirel::p2p::quic
