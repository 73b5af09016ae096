// A certificate authority made at test time (GnuTLS, ECDSA P-256): a CA certificate and
// server certificates it signs for a chosen DNS name, as PEM, written to files for the
// relay's --tls-cert/--tls-key.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>

namespace mirel::p2p::relay::test {

// Owns one CA key and its self-signed certificate for the object's lifetime; issue() reads both to
// sign further certificates. The members are raw GnuTLS handles that the destructor frees, which
// is why copying is deleted: two copies would free the same handles.
class TestCa {
 public:
  struct Issued {
    std::string cert_pem;
    std::string key_pem;
  };

  explicit TestCa(const std::string& name) {
    key_ = new_key();
    check(gnutls_x509_crt_init(&crt_));
    fill(crt_, key_, name, 1);
    // The 1 marks the certificate as a CA, and -1 leaves the path length without a limit. A
    // verifier needs the CA flag to accept certificates signed by this one.
    check(gnutls_x509_crt_set_basic_constraints(crt_, 1, -1));
    check(gnutls_x509_crt_set_key_usage(crt_, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN));
    // Subject and issuer are the same certificate here, which makes it self-signed. Signing comes
    // last because the signature covers the fields set above.
    check(gnutls_x509_crt_sign2(crt_, crt_, key_, GNUTLS_DIG_SHA256, 0));
  }
  ~TestCa() {
    gnutls_x509_crt_deinit(crt_);
    gnutls_x509_privkey_deinit(key_);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string cert_pem() const { return export_crt(crt_); }

  // A server certificate for `dns_name`, signed by this CA.
  Issued issue(const std::string& dns_name) {
    gnutls_x509_privkey_t key = new_key();
    gnutls_x509_crt_t crt = nullptr;
    check(gnutls_x509_crt_init(&crt));
    fill(crt, key, dns_name, ++serial_);
    check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1));
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE));
    // The server purpose and the DNS subject alternative name below are what a TLS client checks
    // for a host; the common name set by fill() is only a label beside them.
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0));
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns_name.data(),
                                               static_cast<unsigned>(dns_name.size()), GNUTLS_FSAN_SET));
    unsigned char id[64];
    std::size_t id_size = sizeof id;
    // fill() stored this id in the CA certificate, so it can be read back and written as the new
    // certificate's authority key id. The two matching ids let a verifier link the certificate to
    // its issuer.
    check(gnutls_x509_crt_get_subject_key_id(crt_, id, &id_size, nullptr));
    check(gnutls_x509_crt_set_authority_key_id(crt, id, id_size));
    check(gnutls_x509_crt_sign2(crt, crt_, key_, GNUTLS_DIG_SHA256, 0));
    // Both PEM texts are copied out before the handles are freed, so the result doesn't depend on
    // them.
    Issued out{export_crt(crt), export_key(key)};
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
  }

  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

 private:
  // GnuTLS reports errors as negative codes, so zero and positive results pass; an error becomes
  // an exception carrying the library's text.
  static void check(int rv) {
    if (rv < 0) throw std::runtime_error(gnutls_strerror(rv));
  }
  static gnutls_x509_privkey_t new_key() {
    gnutls_x509_privkey_t key = nullptr;
    check(gnutls_x509_privkey_init(&key));
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));
    return key;
  }
  // Sets the fields a CA and a server certificate have in common. It must run before signing, and
  // the caller adds the extensions that differ.
  static void fill(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const std::string& cn, unsigned serial) {
    check(gnutls_x509_crt_set_version(crt, 3));
    unsigned char s[4] = {static_cast<unsigned char>(serial >> 24), static_cast<unsigned char>(serial >> 16),
                          static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial | 1)};
    check(gnutls_x509_crt_set_serial(crt, s, sizeof s));
    std::time_t now = std::time(nullptr);
    // Validity starts an hour in the past, so a slightly slow clock still accepts the certificate,
    // and ends a day ahead: 25 hours in all.
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600));
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400));
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), static_cast<unsigned>(cn.size())));
    check(gnutls_x509_crt_set_key(crt, key));
    unsigned char id[64];
    std::size_t id_size = sizeof id;
    // The id is computed from the public key, so the key must already be set on the certificate.
    check(gnutls_x509_crt_get_key_id(crt, 0, id, &id_size));
    check(gnutls_x509_crt_set_subject_key_id(crt, id, id_size));
  }
  static std::string export_crt(gnutls_x509_crt_t crt) {
    gnutls_datum_t d{};
    // GnuTLS allocates the buffer behind the datum. It is copied by its size into the string and
    // must then be released with gnutls_free.
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d));
    std::string out(reinterpret_cast<const char*>(d.data), d.size);
    gnutls_free(d.data);
    return out;
  }
  static std::string export_key(gnutls_x509_privkey_t key) {
    gnutls_datum_t d{};
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &d));
    std::string out(reinterpret_cast<const char*>(d.data), d.size);
    gnutls_free(d.data);
    return out;
  }

  gnutls_x509_privkey_t key_ = nullptr;
  gnutls_x509_crt_t crt_ = nullptr;
  unsigned serial_ = 1;
};

}  // namespace mirel::p2p::relay::test
