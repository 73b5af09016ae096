// The relay server: accepts links from nodes, checks each registration (the node's
// signature over this relay's URL and the link's challenge), and forwards Send frames to
// the registered destination as Recv frames carrying the sender's registered id.
//
// Every client is outside input: a frame over the cap, of unknown type or wrong size, a
// bad upgrade request, a Send before registration or no registration in time closes that
// client alone. Each client has a bounded queue; packets for a client whose queue is full
// are dropped, so a client that never reads slows nobody else.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirel/support/error.hpp"

namespace mirel::p2p::relay {

struct ServerOptions {
  asio::ip::tcp::endpoint listen{asio::ip::make_address("127.0.0.1"), 0};
  // The relay's own URLs; a registration must be signed for one of them. Empty: the URL
  // made from the listening address and port ("http://127.0.0.1:<port>/", https with TLS;
  // for a loopback address also the same with "localhost").
  std::vector<std::string> urls;
  // PEM files; both set turns on TLS.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::chrono::milliseconds register_timeout{10'000};
  std::size_t max_connections = 1024;
  // Bytes waiting to be written to one client; more is dropped.
  std::size_t client_queue_bytes = 1 << 20;
  // One line per registration, refusal and closed client.
  std::function<void(const std::string& line)> on_event;
};

class Server {
 public:
  // Listens (SO_REUSEADDR, so a restart can take the same port at once) and accepts on
  // `io`, which must run on one thread. Fails when the address cannot be bound or the TLS
  // files cannot be loaded.
  static std::expected<std::shared_ptr<Server>, support::Error> start(asio::io_context& io, ServerOptions options);
  virtual ~Server() = default;

  virtual std::uint16_t port() const = 0;
  virtual const std::vector<std::string>& urls() const = 0;
  // Stops accepting and closes every client. Call on the io_context's thread.
  virtual void stop() = 0;
};

}  // namespace mirel::p2p::relay
