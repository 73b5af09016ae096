// The real peer-to-peer facility: our QUIC endpoint behind the facility interface.
// Direct paths only: relay modes are accepted but no relay is used, and local (mDNS)
// discovery reports itself unavailable.
#pragma once

#include <memory>

#include "mirel/p2p/endpoint.hpp"

namespace mirel::p2p::quic {

std::shared_ptr<p2p::Facility> make_facility();

// Test seam: makes an endpoint of this facility forget one of its connections without
// telling the peer, as a restarted peer would; the peer's next packet is then answered
// with a stateless reset.
void forget_connection_for_test(p2p::Endpoint& endpoint, p2p::Connection& connection);

}  // namespace mirel::p2p::quic
