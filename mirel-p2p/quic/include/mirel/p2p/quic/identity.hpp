// A node's TLS identity: the Ed25519 key made from its 32-byte secret, a self-signed
// certificate for it, and the check that a peer's certificate carries the key we expect.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "mirel/support/error.hpp"

namespace mirel::p2p::quic {

using PublicKey = std::array<uint8_t, 32>;

// 64 lowercase hexadecimal digits.
std::string node_id_text(const PublicKey& key);

class Identity {
 public:
  // Builds the key pair and a self-signed certificate for it. GnuTLS derives the public
  // key from the secret (wrapped in the standard PKCS#8 form for Ed25519).
  static std::expected<std::shared_ptr<Identity>, support::Error> from_secret(std::span<const uint8_t> secret);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const PublicKey& public_key() const { return public_key_; }
  // gnutls_certificate_credentials_t, kept opaque so no GnuTLS header leaks out.
  void* credentials() const { return creds_; }

 private:
  Identity() = default;
  PublicKey public_key_{};
  void* creds_ = nullptr;
};

// The Ed25519 key of the certificate the peer presented in this TLS session
// (gnutls_session_t), if it presented exactly one Ed25519 certificate.
std::expected<PublicKey, std::string> peer_public_key(void* gnutls_session);

// Silences GnuTLS's own logging for the whole process: its debug levels print traffic
// keys, and standard error is the agent's log. Idempotent.
void quiet_gnutls_logging();

}  // namespace mirel::p2p::quic
