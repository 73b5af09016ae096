/*
 * Signs and checks a node's registration with Ed25519 from Nettle. Both functions rebuild the
 * signed bytes through registration_message, so a signature verifies only for the same relay URL
 * text, byte for byte, and the same challenge.
 */
#include "mirel/p2p/relay/signing.hpp"

#include <nettle/eddsa.h>

namespace mirel::p2p::relay {

Signature sign_registration(std::span<const std::uint8_t, 32> secret_key, std::string_view relay_url,
                            const Challenge& challenge) {
  auto message = registration_message(relay_url, challenge);
  NodeId pub{};
  // Nettle's signing call needs the public key too, so it is derived from the secret one first.
  nettle_ed25519_sha512_public_key(pub.data(), secret_key.data());
  Signature signature{};
  nettle_ed25519_sha512_sign(pub.data(), secret_key.data(), message.size(), message.data(), signature.data());
  return signature;
}

bool verify_registration(const NodeId& node, std::string_view relay_url, const Challenge& challenge,
                         const Signature& signature) {
  auto message = registration_message(relay_url, challenge);
  return nettle_ed25519_sha512_verify(node.data(), message.size(), message.data(), signature.data()) == 1;
}

}  // namespace mirel::p2p::relay
