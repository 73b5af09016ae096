// Relay programs serving a test CA's certificates over TLS: each started with its
// certificate and key written to a temporary directory of its own, removed at the end.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "relay_process.hpp"
#include "test_ca.hpp"

namespace mirel::p2p::relay::test {

class TlsRelays {
 public:
  TlsRelays() = default;
  ~TlsRelays() {
    for (const auto& d : dirs_) std::filesystem::remove_all(d);
  }
  TlsRelays(const TlsRelays&) = delete;
  TlsRelays& operator=(const TlsRelays&) = delete;

  // A relay process serving `issued` over TLS.
  std::unique_ptr<RelayProcess> start(const TestCa::Issued& issued) {
    auto dir = std::filesystem::temp_directory_path() /
               ("mirel-relay-tls-" + std::to_string(::getpid()) + "-" + std::to_string(++started_));
    std::filesystem::create_directories(dir);
    dirs_.push_back(dir);
    TestCa::write_file(dir / "cert.pem", issued.cert_pem);
    TestCa::write_file(dir / "key.pem", issued.key_pem);
    return std::make_unique<RelayProcess>(
        std::vector<std::string>{"--tls-cert", (dir / "cert.pem").string(), "--tls-key", (dir / "key.pem").string()});
  }

 private:
  std::vector<std::filesystem::path> dirs_;
  int started_ = 0;
};

}  // namespace mirel::p2p::relay::test
