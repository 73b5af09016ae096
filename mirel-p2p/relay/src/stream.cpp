/*
 * Moves bytes over a TCP socket from coroutines, either straight through Asio or through a GnuTLS
 * session on the same descriptor. A null session_ selects the plain path in handshake, read_some
 * and write_all. For TLS the order is a connected socket, one start_tls call, handshake, then
 * reads and writes. GnuTLS calls return instead of blocking, and wait_for_gnutls suspends until
 * the socket is ready for a retry. Client credentials copy in the process-wide anchor list when
 * they are created.
 */
#include "stream.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <mutex>
#include <vector>

namespace mirel::p2p::relay {

namespace {

// co_await then yields a tuple starting with the error code instead of throwing, so socket
// failures become return values.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Guards the list behind anchors(); hold it for as long as the list is being read or changed.
std::mutex g_anchor_mutex;
std::vector<std::string>& anchors() {
  static auto* list = new std::vector<std::string>();  // never destroyed: read until process exit
  return *list;
}

std::string tls_error(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

gnutls_session_t session_of(void* p) { return static_cast<gnutls_session_t>(p); }

}  // namespace

// The PEM text is not parsed here. One that GnuTLS cannot parse shows up later, as an error from
// TlsCredentials::client().
void add_client_trust_anchor(std::string pem) {
  std::lock_guard lock(g_anchor_mutex);
  anchors().push_back(std::move(pem));
}

std::expected<std::shared_ptr<TlsCredentials>, std::string> TlsCredentials::server(const std::string& cert_file,
                                                                                  const std::string& key_file) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<TlsCredentials> out(new TlsCredentials());
  gnutls_certificate_credentials_t c = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&c); rv < 0) return std::unexpected(tls_error("credentials", rv));
  // Handed over before the next call that can fail, so an early return frees the credentials
  // through the destructor.
  out->creds_ = c;
  if (int rv = gnutls_certificate_set_x509_key_file(c, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0)
    return std::unexpected(tls_error("loading the certificate and key", rv));
  return out;
}

std::expected<std::shared_ptr<TlsCredentials>, std::string> TlsCredentials::client() {
  std::shared_ptr<TlsCredentials> out(new TlsCredentials());
  gnutls_certificate_credentials_t c = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&c); rv < 0) return std::unexpected(tls_error("credentials", rv));
  out->creds_ = c;
  // A machine without a trust store still works with the anchors a test adds.
  (void)gnutls_certificate_set_x509_system_trust(c);
  // Held through the loop, since a concurrent push_back could reallocate the vector under the
  // iteration.
  std::lock_guard lock(g_anchor_mutex);
  for (const auto& pem : anchors()) {
    // gnutls_datum_t has no const pointer, hence the cast.
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
    // One anchor that fails to load fails the whole credential, whereas a missing system store is
    // tolerated.
    if (int rv = gnutls_certificate_set_x509_trust_mem(c, &d, GNUTLS_X509_FMT_PEM); rv < 0)
      return std::unexpected(tls_error("trust anchor", rv));
  }
  return out;
}

TlsCredentials::~TlsCredentials() {
  if (creds_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(creds_));
}

Stream::Stream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

// Sends no close_notify, unlike close(). Members are destroyed after this body, so the reference
// in creds_ outlives the session that uses it.
Stream::~Stream() {
  std::error_code ignored;
  socket_.close(ignored);
  if (session_) gnutls_deinit(session_of(session_));
}

std::expected<void, std::string> Stream::init_session(unsigned flags, std::shared_ptr<TlsCredentials> creds) {
  gnutls_session_t s = nullptr;
  // NO_SIGNAL: a peer gone mid-write must not raise SIGPIPE in the embedding process.
  if (int rv = gnutls_init(&s, flags | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL); rv < 0)
    return std::unexpected(tls_error("TLS", rv));
  // Stored at once so the destructor frees it if a later step fails. The stream also stays on the
  // TLS path after such a failure and does not fall back to plain bytes.
  session_ = s;
  // GnuTLS keeps a pointer to the credentials, not a copy, so this reference has to last as long
  // as the session.
  creds_ = std::move(creds);
  if (int rv = gnutls_set_default_priority(s); rv < 0) return std::unexpected(tls_error("TLS priority", rv));
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_->handle()); rv < 0)
    return std::unexpected(tls_error("TLS credentials", rv));
  std::error_code ec;
  // GnuTLS reads and writes the descriptor itself, so a blocking one would stall the thread that
  // runs the coroutines.
  socket_.non_blocking(true, ec);
  if (ec) return std::unexpected("non-blocking socket: " + ec.message());
  gnutls_transport_set_int(s, socket_.native_handle());
  return {};
}

std::expected<void, std::string> Stream::start_tls_server(std::shared_ptr<TlsCredentials> creds) {
  auto r = init_session(GNUTLS_SERVER, std::move(creds));
  // The client is asked for no certificate, so TLS authenticates only the server.
  if (r) gnutls_certificate_server_set_request(session_of(session_), GNUTLS_CERT_IGNORE);
  return r;
}

std::expected<void, std::string> Stream::start_tls_client(std::shared_ptr<TlsCredentials> creds,
                                                          const std::string& verify_host) {
  if (auto r = init_session(GNUTLS_CLIENT, std::move(creds)); !r) return r;
  auto s = session_of(session_);
  std::error_code ec;
  // Parsing is only a test and its result is dropped: "localhost" sets ec and so goes into SNI,
  // while "::1" parses and does not.
  asio::ip::make_address(verify_host, ec);
  bool is_ip = !ec;
  // SNI carries host names only.
  if (!is_ip) {
    if (int rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, verify_host.data(), verify_host.size()); rv < 0)
      return std::unexpected(tls_error("TLS server name", rv));
  }
  // The handshake fails unless the chain reaches a trusted anchor and names this host.
  gnutls_session_set_verify_cert(s, verify_host.c_str(), 0);
  return {};
}

// Call this straight after the GnuTLS call that was interrupted, because the direction describes
// that last call. A read may have to wait for writability, and a write for readability. False
// means the wait failed or the stream was closed, and the caller must stop.
asio::awaitable<bool> Stream::wait_for_gnutls() {
  auto dir = gnutls_record_get_direction(session_of(session_)) == 0 ? asio::ip::tcp::socket::wait_read
                                                                     : asio::ip::tcp::socket::wait_write;
  auto [ec] = co_await socket_.async_wait(dir, use_tuple);
  // close() may have run while this coroutine was suspended, even if the wait itself succeeded.
  co_return !ec && socket_.is_open();
}

asio::awaitable<std::expected<void, std::string>> Stream::handshake() {
  // A plain stream succeeds at once, so callers need not ask whether TLS is on.
  if (!session_) co_return std::expected<void, std::string>{};
  while (true) {
    int rv = gnutls_handshake(session_of(session_));
    if (rv == GNUTLS_E_SUCCESS) co_return std::expected<void, std::string>{};
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      if (!co_await wait_for_gnutls()) co_return std::unexpected("TLS handshake: connection closed");
      continue;
    }
    if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      unsigned status = gnutls_session_get_verify_cert_status(session_of(session_));
      gnutls_datum_t text{};
      std::string why = "certificate not trusted";
      // The status is a set of bits that GnuTLS turns into text it allocates, which must go back
      // through gnutls_free. If that fails, the general reason above stays.
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        why.assign(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
      }
      co_return std::unexpected("TLS handshake: " + why);
    }
    // Codes that are not fatal, such as a warning alert, go round the loop and resume the
    // handshake.
    if (gnutls_error_is_fatal(rv)) co_return std::unexpected(tls_error("TLS handshake", rv));
  }
}

// Pass a non-empty span: on a plain socket Asio completes a zero-length read with 0, which looks
// the same as the end of the stream.
asio::awaitable<std::expected<std::size_t, std::string>> Stream::read_some(std::span<std::uint8_t> into) {
  if (!session_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(ec.message());
    co_return n;
  }
  while (true) {
    // GnuTLS holds the bare descriptor number, which the system may give to another socket after
    // close(), so no record call may run once the socket is closed.
    if (!socket_.is_open()) co_return std::unexpected("connection closed");
    ssize_t rv = gnutls_record_recv(session_of(session_), into.data(), into.size());
    // Zero means the peer sent close_notify, matching the end-of-file case of the plain path.
    if (rv >= 0) co_return static_cast<std::size_t>(rv);
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      if (!co_await wait_for_gnutls()) co_return std::unexpected("connection closed");
      continue;
    }
    // A peer that drops the TCP connection without close_notify ends the stream too.
    if (rv == GNUTLS_E_PREMATURE_TERMINATION) co_return std::size_t{0};
    if (gnutls_error_is_fatal(static_cast<int>(rv))) co_return std::unexpected(tls_error("TLS", static_cast<int>(rv)));
  }
}

// The memory behind `bytes` must stay valid until the coroutine finishes. An error may come after
// part of it has gone out.
asio::awaitable<std::expected<void, std::string>> Stream::write_all(std::span<const std::uint8_t> bytes) {
  if (!session_) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }
  while (!bytes.empty()) {
    if (!socket_.is_open()) co_return std::unexpected("connection closed");
    ssize_t rv = gnutls_record_send(session_of(session_), bytes.data(), bytes.size());
    if (rv > 0) {
      // One call sends at most one TLS record. With 16384-byte records, 40000 bytes take three
      // turns: 16384, 16384 and 7232.
      bytes = bytes.subspan(static_cast<std::size_t>(rv));
      continue;
    }
    // After an interrupted send GnuTLS expects the same data again; `bytes` has not moved, so the
    // retry passes it.
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      if (!co_await wait_for_gnutls()) co_return std::unexpected("connection closed");
      continue;
    }
    co_return std::unexpected(tls_error("TLS", static_cast<int>(rv)));
  }
  co_return std::expected<void, std::string>{};
}

// The session is not freed here but in the destructor, so a coroutine woken by the close still
// sees session_ set and does not switch to the plain path.
void Stream::close() {
  if (!socket_.is_open()) return;
  std::error_code ignored;
  if (session_) {
    // One non-blocking try at close_notify (the descriptor is non-blocking since TLS
    // started); a full send buffer just skips it.
    (void)gnutls_bye(session_of(session_), GNUTLS_SHUT_WR);
  }
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

std::string Stream::peer_text() const {
  std::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return "?";
  // Brackets keep the colons of an IPv6 address apart from the port, as in "[::1]:443".
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace mirel::p2p::relay
