// A byte stream over TCP, plain or with TLS (GnuTLS on the socket's non-blocking
// descriptor, waiting through Asio whenever GnuTLS would block). One reader and one writer
// may use it at once from the same strand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace mirel::p2p::relay {

// GnuTLS certificate credentials (gnutls_certificate_credentials_t), released with the
// last reference.
class TlsCredentials {
 public:
  // A server's certificate chain and key, from PEM files.
  static std::expected<std::shared_ptr<TlsCredentials>, std::string> server(const std::string& cert_file,
                                                                           const std::string& key_file);
  // The system trust store plus the anchors added for tests.
  static std::expected<std::shared_ptr<TlsCredentials>, std::string> client();
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  void* handle() const { return creds_; }

 private:
  TlsCredentials() = default;
  void* creds_ = nullptr;
};

// Adds PEM trust anchors that every later client credential carries.
void add_client_trust_anchor(std::string pem);

class Stream {
 public:
  explicit Stream(asio::ip::tcp::socket socket);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Turns on TLS as the server, or as the client checking the certificate against
  // `verify_host` (also sent as SNI unless it is an IP address). Then handshake() runs it.
  std::expected<void, std::string> start_tls_server(std::shared_ptr<TlsCredentials> creds);
  std::expected<void, std::string> start_tls_client(std::shared_ptr<TlsCredentials> creds,
                                                    const std::string& verify_host);
  asio::awaitable<std::expected<void, std::string>> handshake();

  // Some bytes, or 0 at the end of the stream.
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> into);
  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes);
  // Ends TLS politely (close_notify) where it can without waiting, then closes the
  // socket; waiting operations end with an error. Idempotent.
  void close();
  bool is_open() const { return socket_.is_open(); }
  asio::any_io_executor executor() { return socket_.get_executor(); }
  // For connecting before any byte moves.
  asio::ip::tcp::socket& socket() { return socket_; }
  // "ip:port" of the other side, or "?" when it is gone.
  std::string peer_text() const;

 private:
  std::expected<void, std::string> init_session(unsigned flags, std::shared_ptr<TlsCredentials> creds);
  asio::awaitable<bool> wait_for_gnutls();
  asio::ip::tcp::socket socket_;
  void* session_ = nullptr;  // gnutls_session_t
  std::shared_ptr<TlsCredentials> creds_;
};

}  // namespace mirel::p2p::relay
