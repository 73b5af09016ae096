// A client of the terminal host's socket protocol, for tests: connect, send and read
// frames, and wait for output with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::testing {

using namespace std::chrono_literals;

struct Frame {
  uint8_t type = 0;
  std::string payload;
};

class ProtocolClient {
 public:
  ProtocolClient() = default;
  ProtocolClient(ProtocolClient&& o) noexcept;
  ProtocolClient& operator=(ProtocolClient&& o) noexcept;
  ~ProtocolClient();

  // Connects to the socket; false when it cannot.
  bool connect(const std::filesystem::path& socket);
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  bool send_raw(std::string_view bytes);
  bool send_frame(uint8_t type, std::string_view payload = {});
  bool send_input(std::string_view text) { return send_frame(3, text); }
  bool send_resize(uint16_t cols, uint16_t rows);

  // The next whole frame, or nothing when the deadline passes or the connection ends.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 10s);
  // Reads the greeting: Hello, SessionInfo, ScrollbackReplay. Returns them in order.
  std::vector<Frame> read_greeting(std::chrono::milliseconds timeout = 10s);
  // Reads frames until one of `type` arrives; frames before it are kept in `skipped`.
  std::optional<Frame> read_until_type(uint8_t type, std::chrono::milliseconds timeout = 10s);

  // Reads frames until the TerminalData seen so far (all of it) contains `pattern`.
  bool wait_for_output(std::string_view pattern, std::chrono::milliseconds timeout = 10s);
  // Everything TerminalData has carried so far.
  const std::string& output() const { return output_; }
  // Frames of other types met while reading for output or for a type.
  std::vector<Frame>& skipped() { return skipped_; }

  // True when the host closed the connection (end of file) within the timeout.
  bool wait_closed(std::chrono::milliseconds timeout = 10s);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<Frame> take_frame();

  int fd_ = -1;
  std::string inbound_;
  size_t pos_ = 0;
  std::string output_;
  std::vector<Frame> skipped_;
  bool eof_ = false;
};

std::string le16(uint16_t v);
std::string le32(uint32_t v);

}  // namespace mirel::testing
