// Ed25519 signatures over the registration message (wire.hpp), so a relay can check that a
// node owns the key it registers and that the signature was made for this relay's URL and
// this link's challenge.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "mirel/p2p/relay/wire.hpp"

namespace mirel::p2p::relay {

// Signs the registration message with a 32-byte Ed25519 secret key.
Signature sign_registration(std::span<const std::uint8_t, 32> secret_key, std::string_view relay_url,
                            const Challenge& challenge);

// True when `signature` is `node`'s signature of the registration message for `relay_url`
// and `challenge`.
bool verify_registration(const NodeId& node, std::string_view relay_url, const Challenge& challenge,
                         const Signature& signature);

}  // namespace mirel::p2p::relay
