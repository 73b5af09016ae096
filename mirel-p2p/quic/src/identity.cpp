/*
 * Turns a 32-byte Ed25519 secret into a node identity: its public key plus GnuTLS credentials
 * holding a self-signed certificate for that key. Identity::from_secret builds these in sequence,
 * each step feeding the next, and gives back an error text at the first failure. On the other side
 * of a connection, peer_public_key takes the one certificate a peer presented and extracts its
 * Ed25519 key, leaving the comparison with an expected node id to the caller. GnuTLS handles are
 * held in a small owner type, so early returns release them.
 */
#include "mirel/p2p/quic/identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "mirel/support/encoding.hpp"
#include "mirel/support/random.hpp"
#include "mirel/support/wiping.hpp"

namespace mirel::p2p::quic {

using support::Error;

namespace {

// RFC 8410 PKCS#8 prefix for a bare Ed25519 private key; the 32 secret bytes follow.
constexpr uint8_t kPkcs8Ed25519Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                           0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

Error gnutls_error(const char* what, int rv) {
  return Error(std::string(what) + ": " + gnutls_strerror(rv));
}

// Takes GnuTLS log lines and drops them.
void no_log(int, const char*) {}

// Frees a GnuTLS handle at scope exit. The value starts null and is filled by passing its address
// to an init function; a null value is skipped. Copying is deleted because two owners would free
// the same handle twice.
template <typename T, void (*Deinit)(T)>
struct Owned {
  T value{};
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (value) Deinit(value);
  }
};

}  // namespace

// These settings are global to the process, so they are applied once, however many threads call
// in.
void quiet_gnutls_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    gnutls_global_set_log_level(0);
    gnutls_global_set_log_function(no_log);
    gnutls_global_set_audit_log_function(nullptr);
  });
}

std::string node_id_text(const PublicKey& key) { return support::hex_encode(key); }

// The secret must be exactly 32 bytes; other sizes are refused before any key object is made.
std::expected<std::shared_ptr<Identity>, Error> Identity::from_secret(std::span<const uint8_t> secret) {
  quiet_gnutls_logging();
  if (secret.size() != 32) return std::unexpected(Error("secret key must be 32 bytes"));

  // 16 prefix bytes plus 32 secret bytes make a 48-byte DER key. The datum below only points into
  // this buffer, so it must live until the import is done.
  support::WipingBytes der(std::begin(kPkcs8Ed25519Prefix), std::end(kPkcs8Ed25519Prefix));
  der.insert(der.end(), secret.begin(), secret.end());
  gnutls_datum_t datum{der.data(), static_cast<unsigned>(der.size())};

  Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> x509_key;
  if (int rv = gnutls_x509_privkey_init(&x509_key.value); rv < 0) return std::unexpected(gnutls_error("key init", rv));
  if (int rv = gnutls_x509_privkey_import2(x509_key.value, &datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
      rv < 0)
    return std::unexpected(gnutls_error("key import", rv));

  Owned<gnutls_privkey_t, gnutls_privkey_deinit> key;
  if (int rv = gnutls_privkey_init(&key.value); rv < 0) return std::unexpected(gnutls_error("key init", rv));
  // The copy flag makes the abstract key independent of x509_key, so the order in which the two
  // are freed does not matter. Both are needed later: this one signs, the other goes into the
  // credentials.
  if (int rv = gnutls_privkey_import_x509(key.value, x509_key.value, GNUTLS_PRIVKEY_IMPORT_COPY); rv < 0)
    return std::unexpected(gnutls_error("key import", rv));

  Owned<gnutls_pubkey_t, gnutls_pubkey_deinit> pub;
  if (int rv = gnutls_pubkey_init(&pub.value); rv < 0) return std::unexpected(gnutls_error("public key", rv));
  if (int rv = gnutls_pubkey_import_privkey(pub.value, key.value, 0, 0); rv < 0)
    return std::unexpected(gnutls_error("public key", rv));
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  if (int rv = gnutls_pubkey_export_ecc_raw2(pub.value, &curve, &x, &y, 0); rv < 0)
    return std::unexpected(gnutls_error("public key export", rv));
  // The result is decided and the bytes copied before x and y are freed, and the error return
  // comes after, so both buffers are released on either path.
  bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
  auto ident = std::shared_ptr<Identity>(new Identity());
  if (ok) std::memcpy(ident->public_key_.data(), x.data, 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!ok) return std::unexpected(Error("public key export: not an Ed25519 key"));

  // A self-signed certificate: peers never trust it through a chain, only compare its key
  // with the node id they dialled; the TLS handshake proves possession of the secret.
  Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  if (int rv = gnutls_x509_crt_init(&crt.value); rv < 0) return std::unexpected(gnutls_error("certificate", rv));
  uint8_t serial[16];
  support::fill_random(serial);
  // Clears the top bit, since a certificate serial must be a positive integer and DER reads a
  // leading set bit as a minus sign: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  std::string cn = "CN=" + node_id_text(ident->public_key_);
  time_t now = time(nullptr);
  // Each step runs only if rv is still non-negative, so the first failure skips the rest and its
  // code is the one reported.
  int rv = gnutls_x509_crt_set_version(crt.value, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.value, serial, sizeof serial);
  // Valid from one hour ago, so a clock up to an hour behind does not see it as not yet valid.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.value, now - 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.value, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
  if (rv >= 0) rv = gnutls_x509_crt_set_dn(crt.value, cn.c_str(), nullptr);
  if (rv >= 0) rv = gnutls_x509_crt_set_pubkey(crt.value, pub.value);
  // Signing comes last because the signature covers all the fields set above. The certificate is
  // passed as its own issuer.
  if (rv >= 0) rv = gnutls_x509_crt_privkey_sign(crt.value, crt.value, key.value, GNUTLS_DIG_SHA512, 0);
  if (rv < 0) return std::unexpected(gnutls_error("certificate", rv));

  gnutls_certificate_credentials_t creds = nullptr;
  if (rv = gnutls_certificate_allocate_credentials(&creds); rv < 0)
    return std::unexpected(gnutls_error("credentials", rv));
  // Handed to ident before the next call, so if that fails, the Identity destructor frees the
  // credentials.
  ident->creds_ = creds;
  if (rv = gnutls_certificate_set_x509_key(creds, &crt.value, 1, x509_key.value); rv < 0)
    return std::unexpected(gnutls_error("credentials", rv));
  return ident;
}

// The pointer is still null when from_secret fails before the credentials are allocated.
Identity::~Identity() {
  if (creds_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(creds_));
}

// The pointer must be a gnutls_session_t in which the peer's certificate has already arrived.
// Exactly one X.509 certificate is accepted, so there is no question of which key is the peer's.
std::expected<PublicKey, std::string> peer_public_key(void* session_ptr) {
  auto session = static_cast<gnutls_session_t>(session_ptr);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509)
    return std::unexpected("peer certificate is not X.509");
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return std::unexpected("peer presented no certificate");
  if (n != 1) return std::unexpected("peer presented more than one certificate");
  Owned<gnutls_pubkey_t, gnutls_pubkey_deinit> pub;
  if (gnutls_pubkey_init(&pub.value) < 0) return std::unexpected("out of memory");
  if (gnutls_pubkey_import_x509_raw(pub.value, &certs[0], GNUTLS_X509_FMT_DER, 0) < 0)
    return std::unexpected("peer certificate does not parse");
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  if (gnutls_pubkey_export_ecc_raw2(pub.value, &curve, &x, &y, 0) < 0)
    return std::unexpected("peer key is not an Ed25519 key");
  PublicKey key{};
  // As in from_secret, the key is copied out before the exported buffers are freed, and the curve
  // and the length must both match.
  bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
  if (ok) std::memcpy(key.data(), x.data, 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!ok) return std::unexpected("peer key is not an Ed25519 key");
  return key;
}

}  // namespace mirel::p2p::quic
