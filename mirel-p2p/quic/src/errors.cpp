/*
 * Turns failures of the QUIC layer into codes and text. Errc values get their messages through a
 * single error category, and a ConnectionError becomes one line that says how the connection
 * ended, naming the TLS alert where the code carries one. Apart from that category object, which
 * is created on first use, the functions share no state.
 */
#include "mirel/p2p/quic/errors.hpp"

#include <fmt/format.h>

namespace mirel::p2p::quic {

namespace {
class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "mirel-quic"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::connection_lost: return "connection lost";
      case Errc::stream_reset: return "stream reset by peer";
      case Errc::stop_sending: return "peer stopped reading the stream";
      case Errc::early_data_rejected: return "0-RTT data rejected by peer";
      case Errc::endpoint_closed: return "endpoint closed";
      case Errc::handshake_failed: return "handshake failed";
      case Errc::no_address: return "no usable address";
      case Errc::stream_closed: return "stream already closed locally";
    }
    // Reached by values outside Errc, since a std::error_code can hold any int.
    return "unknown error";
  }
};

std::string tls_alert_name(uint64_t alert) {
  switch (alert) {
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 46: return "certificate_unknown";
    case 48: return "unknown_ca";
    case 80: return "internal_error";
    case 109: return "missing_extension";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    default: return "alert";
  }
}
}  // namespace

const std::error_category& quic_category() {
  // Never destroyed: threads that outlive the process's static destructors (a host's
  // parked runtime workers) may still build and compare these codes while it ends.
  static const auto* c = new Category();
  return *c;
}

// A peer's close with code 7 and reason "bye" reads "closed by peer: 7 (bye)". TimedOut and Reset
// leave out both code and reason.
std::string ConnectionError::text() const {
  std::string tail = reason.empty() ? std::string() : fmt::format(" ({})", reason);
  switch (kind) {
    case Kind::LocallyClosed: return fmt::format("closed locally: {}{}", code, tail);
    case Kind::ApplicationClose: return fmt::format("closed by peer: {}{}", code, tail);
    case Kind::TimedOut: return "timed out";
    case Kind::Reset: return "reset by peer";
    case Kind::TransportClose:
    case Kind::Failed: {
      std::string who = kind == Kind::TransportClose ? "closed by peer with transport error" : "transport error";
      // QUIC carries a TLS alert as 0x100 plus the alert number: 0x178 gives 0x78 = 120, printed
      // as no_application_protocol. An alert without a name in the table still shows its number.
      if (code >= 0x100 && code <= 0x1ff) {
        uint64_t alert = code & 0xff;
        return fmt::format("{} 0x{:x}: TLS alert {} ({}){}", who, code, alert, tls_alert_name(alert), tail);
      }
      return fmt::format("{} 0x{:x}{}", who, code, tail);
    }
  }
  return "closed";
}

}  // namespace mirel::p2p::quic
