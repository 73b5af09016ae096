// mirel-p2p-relay: a relay server for our relay protocol. Prints "ready <port>" once it
// listens, then one line per registration, refusal and closed client; ends on SIGTERM.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "mirel/p2p/relay/server.hpp"
#include "mirel/support/cli_decimal.hpp"
#include "mirel/support/decimal.hpp"
#include "mirel/support/diag.hpp"

namespace {

using mirel::p2p::relay::Server;
using mirel::p2p::relay::ServerOptions;

// "IP:PORT", with the IPv6 address in brackets.
std::optional<asio::ip::tcp::endpoint> parse_listen(const std::string& text) {
  // The last colon splits off the port, because an IPv6 address has colons of its own: "[::1]:80"
  // gives the host "[::1]", then "::1" without brackets, and port 80.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = mirel::support::parse_decimal_as<std::uint16_t>(text.substr(colon + 1));
  std::error_code ec;
  // With an error code passed in, make_address reports a bad address there instead of throwing, so
  // both failures end in nullopt.
  auto addr = asio::ip::make_address(host, ec);
  if (!port || ec) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, *port);
}

// Flushes after each line because stdout to a pipe is block-buffered; a parent process waiting for
// "ready" would otherwise not see it in time.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket or pipe whose reader has gone would by default kill the process with
  // SIGPIPE. Ignored, it becomes an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);
  ServerOptions options;
  // Port 0 lets the system choose a free port, which the "ready" line then reports.
  std::string listen = "127.0.0.1:0";
  CLI::App app("A relay server for mirel-relay/1 links",
               argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "mirel-p2p-relay");
  app.add_option("--listen", listen, "IP:PORT to listen on (default 127.0.0.1:0)");
  app.add_option("--url", options.urls, "a URL of this relay; registrations must be signed for one of them");
  app.add_option("--tls-cert", options.tls_cert_file, "PEM certificate chain: serve https");
  app.add_option("--tls-key", options.tls_key_file, "PEM private key of the certificate");
  // For tests: a short registration limit, a small connection cap or client queue.
  mirel::support::add_decimal_option<std::uint32_t>(
      app, "--register-timeout-ms", [&](std::uint32_t v) { options.register_timeout = std::chrono::milliseconds(v); },
      "")->group("");
  mirel::support::add_decimal_option<std::uint32_t>(
      app, "--max-connections", [&](std::uint32_t v) { options.max_connections = v; }, "")->group("");
  mirel::support::add_decimal_option<std::uint32_t>(
      app, "--client-queue-bytes", [&](std::uint32_t v) { options.client_queue_bytes = v; }, "")->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help text or the error. Help counts as success and gives 0; other parse
    // results become 2, the same status as a bad --listen.
    return app.exit(e) == 0 ? 0 : 2;
  }
  auto endpoint = parse_listen(listen);
  if (!endpoint) {
    mirel::support::diag("mirel-p2p-relay: --listen {}: expected IP:PORT", listen);
    return 2;
  }
  options.listen = *endpoint;
  options.on_event = print_line;

  // One thread runs this context, so event handlers, including the signal handler, run in turn on
  // the main thread. It is declared before the server so that it outlives it.
  asio::io_context io(1);
  auto server = Server::start(io, std::move(options));
  // A failed start ends with 1, which keeps it apart from the 2 used for bad arguments.
  if (!server) {
    mirel::support::diag("mirel-p2p-relay: {}", server.error().display_chain());
    return 1;
  }
  // Registered before "ready" is printed, so a parent that sends SIGTERM as soon as it reads that
  // line gets the orderly stop and not the default kill.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // The handler holds the server and context by reference; both live until run() returns.
  // io.stop() makes run() return even if other work is still pending, and main then ends with 0.
  signals.async_wait([&](std::error_code, int) {
    (*server)->stop();
    io.stop();
  });
  print_line("ready " + std::to_string((*server)->port()));
  io.run();
  return 0;
}
