// Relay programs serving a test CA's certificates over TLS: each started with its
// certificate and key written to a temporary directory of its own, removed at the end; and
// the suite fixture whose nodes trust that CA.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mirel/p2p/relay/client_link.hpp"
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

// A suite whose nodes trust a test CA (the trust anchor is the process's, so it is added once
// per suite), with relays started on certificates it or another CA issues.
class TrustedCaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa("mirel test CA");
    add_trust_anchor_for_testing(ca_->cert_pem());
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  // The three ways an https relay can present itself: the right name from the trusted CA (a
  // node registers), a wrong name from it, and the right name from `stranger` (refused).
  struct HttpsCase {
    const char* name;
    TestCa::Issued issued;
    bool registers;
  };
  static std::vector<HttpsCase> https_cases(TestCa& stranger) {
    std::vector<HttpsCase> cases;
    cases.push_back({"right name, trusted CA", ca_->issue("localhost"), true});
    cases.push_back({"wrong name", ca_->issue("relay.example"), false});
    cases.push_back({"unknown CA", stranger.issue("localhost"), false});
    return cases;
  }

  static inline TestCa* ca_ = nullptr;
  TlsRelays relays_;
};

}  // namespace mirel::p2p::relay::test
