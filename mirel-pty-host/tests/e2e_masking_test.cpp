// Secret masking end to end: a real client sets masks on the real socket, a real shell in
// a real pseudo-terminal prints the secret in several forms, and neither that client nor a
// later attach ever sees them.
#include <fstream>
#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "mirel/support/encoding.hpp"

namespace mirel::pty_host::test {
namespace {

const std::string kSecret = "ghp_E2eS3cretValue42xyz";
const std::string kMarker = "\u27E6mrl://gh-token\u27E7";

// The forms that must never reach a client: the secret, its Base64 core at each byte
// offset (what a Base64 stream carries of it wherever it starts) and its hex.
std::vector<std::string> forbidden_forms() {
  std::vector<std::string> forms = {kSecret, support::hex_encode(support::bytes_of(kSecret))};
  for (size_t k = 0; k < 3; ++k) {
    std::string b64 = support::base64_encode(support::bytes_of(std::string(k, '\0') + kSecret), support::Base64Alphabet::Standard, false);
    forms.push_back(b64.substr((8 * k + 5) / 6, 8 * (k + kSecret.size()) / 6 - (8 * k + 5) / 6));
  }
  return forms;
}

void expect_no_secret(const std::string& seen, const std::string& where) {
  for (const auto& f : forbidden_forms()) EXPECT_EQ(seen.find(f), std::string::npos) << where << " shows " << f;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(HostMasking, ClientsNeverSeeAMaskedSecret) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  {
    std::ofstream(h.dir() / "s") << kSecret;  // the shell reads it; the test never types it
  }
  auto c = h.attach();
  ASSERT_TRUE(c.send_frame(13, R"({"seq":7,"masks":[{"name":"gh-token","value":")" + kSecret + R"("}]})"));
  auto reply = c.read_until_type(14);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"seq":7,"masks":1,"withholding":false})");

  // Raw, then Base64 with 0, 1 and 2 bytes before the secret, then hex.
  ASSERT_TRUE(HostRun::run_command(c, "cat s; echo", "RAW-DONE"));
  for (const char* pad : {"", "x", "xy"}) {
    ASSERT_TRUE(HostRun::run_command(c, std::string("printf '") + pad + "%s' \"$(cat s)\" | base64 -w0; echo",
                                     std::string("B64-DONE-") + std::to_string(std::string(pad).size())));
  }
  ASSERT_TRUE(HostRun::run_command(c, "od -An -v -tx1 s | tr -d ' \\n'; echo", "HEX-DONE"));
  // Slowly: one byte every 120 ms, so the flusher releases every byte before the next.
  ASSERT_TRUE(HostRun::run_command(
      c, "while IFS= read -r -n1 ch; do printf %s \"$ch\"; sleep 0.12; done < s; echo", "SLOW-DONE", 30s));

  const std::string& out = c.output();
  expect_no_secret(out, "the client's output");
  for (auto& f : c.skipped()) expect_no_secret(f.payload, "a frame of type " + std::to_string(f.type));
  // One marker per printing: raw, three Base64 forms, hex, and the slow one.
  EXPECT_GE(count(out, kMarker), 6u) << out;

  // A later attach replays the scrollback: masked too.
  std::vector<Frame> greeting;
  auto later = h.attach(&greeting);
  ASSERT_EQ(greeting.size(), 3u);
  expect_no_secret(greeting[2].payload, "the replay");
  EXPECT_GE(count(greeting[2].payload, kMarker), 6u);
}

// A two-line secret in a file with LF line ends reaches the client as CR LF, and in a file
// with CR LF line ends as CR CR LF: the terminal's default output processing turns every LF
// into CR LF. Neither form may show, live or in a later replay.
TEST(HostMasking, TwoLineSecretIsMaskedWithEitherLineEnd) {
  const std::string first = "Kx9-first-LINE-of-the-key", second = "Qz7-second-LINE-of-the-key";
  HostRun h;
  ASSERT_TRUE(h.ready());
  {
    std::ofstream(h.dir() / "lf", std::ios::binary) << first << "\n" << second << "\n";
    std::ofstream(h.dir() / "crlf", std::ios::binary) << first << "\r\n" << second << "\r\n";
    std::ofstream(h.dir() / "plain", std::ios::binary) << "probe-a\r\nprobe-b\r\n";
  }
  auto c = h.attach();
  ASSERT_TRUE(c.send_frame(13, R"({"seq":1,"masks":[{"name":"pem","value":")" + first + "\\n" + second + R"("}]})"));
  auto reply = c.read_until_type(14);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"seq":1,"masks":1,"withholding":false})");

  // The terminal is cooked with its default settings: CR LF text arrives as CR CR LF.
  ASSERT_TRUE(HostRun::run_command(c, "cat plain", "PLAIN-DONE"));
  EXPECT_NE(c.output().find("probe-a\r\r\nprobe-b"), std::string::npos) << c.output();
  ASSERT_TRUE(HostRun::run_command(c, "cat lf", "LF-DONE"));
  ASSERT_TRUE(HostRun::run_command(c, "cat crlf", "CRLF-DONE"));

  const std::string pem_marker = "\u27E6mrl://pem\u27E7";
  for (const auto& line : {first, second}) EXPECT_EQ(c.output().find(line), std::string::npos) << c.output();
  EXPECT_EQ(count(c.output(), pem_marker), 2u) << c.output();

  std::vector<Frame> greeting;
  auto later = h.attach(&greeting);
  ASSERT_EQ(greeting.size(), 3u);
  for (const auto& line : {first, second}) EXPECT_EQ(greeting[2].payload.find(line), std::string::npos);
  EXPECT_EQ(count(greeting[2].payload, pem_marker), 2u);
}

// Before any mask the output is the shell's own.
TEST(HostMasking, OutputPassesUnchangedWithoutMasks) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  {
    std::ofstream(h.dir() / "s") << kSecret;
  }
  auto c = h.attach();
  ASSERT_TRUE(HostRun::run_command(c, "cat s; echo", "PLAIN-DONE"));
  EXPECT_NE(c.output().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace mirel::pty_host::test
