/*
 * Speaks a framed protocol over a Unix stream socket: a type byte, a four-byte little-endian
 * payload length, then the payload. Incoming bytes go from fill() into inbound_, and take_frame()
 * cuts whole frames from it at pos_. The read and wait methods loop over these two until a
 * deadline. While they look for something else, read_until_type() and wait_for_output() add type 3
 * payloads to output_ and put other frames in skipped_.
 */
#include "mirel/testing/protocol_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace mirel::testing {

std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                     static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}

ProtocolClient::ProtocolClient(ProtocolClient&& o) noexcept { *this = std::move(o); }

ProtocolClient& ProtocolClient::operator=(ProtocolClient&& o) noexcept {
  if (this != &o) {
    close();
    // The source is left with -1, so its destructor does not close the descriptor now held here.
    fd_ = std::exchange(o.fd_, -1);
    inbound_ = std::move(o.inbound_);
    pos_ = o.pos_;
    output_ = std::move(o.output_);
    skipped_ = std::move(o.skipped_);
    eof_ = o.eof_;
  }
  return *this;
}

ProtocolClient::~ProtocolClient() { close(); }

void ProtocolClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ProtocolClient::connect(const std::filesystem::path& socket) {
  close();
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = socket.string();
  // A path that just fills sun_path is refused too, because the copy below includes the
  // terminating zero.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  // Bytes left from an earlier connection would break the framing of this one. output_ and
  // skipped_ are kept across connections.
  eof_ = false;
  inbound_.clear();
  pos_ = 0;
  return true;
}

bool ProtocolClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
    // an error return instead of a SIGPIPE that would end the test.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ProtocolClient::send_frame(uint8_t type, std::string_view payload) {
  std::string f(1, static_cast<char>(type));
  f += le32(static_cast<uint32_t>(payload.size()));
  f += payload;
  return send_raw(f);
}

// Columns come first: 80 by 24 is sent as the payload bytes 50 00 18 00 in hex.
bool ProtocolClient::send_resize(uint16_t cols, uint16_t rows) { return send_frame(4, le16(cols) + le16(rows)); }

// Makes one poll and at most one recv. True means the caller may try again, even if a signal
// interrupted it and no bytes came; false means time ran out, the stream ended or a call failed.
bool ProtocolClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
  if (r <= 0) return r < 0 && errno == EINTR;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    eof_ = true;
    return false;
  }
  inbound_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<Frame> ProtocolClient::take_frame() {
  // Frames are taken from `pos_`; the consumed front is dropped only now and then, so a
  // flood of small frames costs linear time.
  if (pos_ > 0 && (pos_ >= inbound_.size() || pos_ > 65536)) {
    inbound_.erase(0, pos_);
    pos_ = 0;
  }
  if (inbound_.size() - pos_ < 5) return std::nullopt;
  auto* p = reinterpret_cast<const uint8_t*>(inbound_.data() + pos_);
  // The length bytes 02 01 00 00 give 2 + 256 = 258. They are read as unsigned, so values from
  // 0x80 up are not sign-extended.
  uint32_t len = uint32_t{p[1]} | (uint32_t{p[2]} << 8) | (uint32_t{p[3]} << 16) | (uint32_t{p[4]} << 24);
  if (inbound_.size() - pos_ < 5 + size_t{len}) return std::nullopt;
  Frame f{p[0], inbound_.substr(pos_ + 5, len)};
  pos_ += 5 + size_t{len};
  return f;
}

std::optional<Frame> ProtocolClient::read_frame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered frames are served before the socket is touched, so they can still be read after end
    // of stream or with a zero timeout.
    if (auto f = take_frame()) return f;
    if (!fill(deadline)) {
      if (auto f = take_frame()) return f;
      if (eof_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }
}

std::vector<Frame> ProtocolClient::read_greeting(std::chrono::milliseconds timeout) {
  std::vector<Frame> out;
  for (int i = 0; i < 3; ++i) {
    // The timeout applies to each frame, so a call with 1000 ms can take up to about 3000 ms.
    auto f = read_frame(timeout);
    if (!f) break;
    out.push_back(*f);
  }
  return out;
}

std::optional<Frame> ProtocolClient::read_until_type(uint8_t type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = read_frame(left);
    if (!f) return std::nullopt;
    // Tested before the sorting below, so the returned frame goes into neither output_ nor
    // skipped_, even when type 3 is asked for.
    if (f->type == type) return f;
    if (f->type == 3) output_ += f->payload;
    else skipped_.push_back(*f);
  }
}

bool ProtocolClient::wait_for_output(std::string_view pattern, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches all output gathered so far, so a pattern split over two frames is found. Nothing is
  // consumed: the same pattern matches again at once on the next call.
  while (output_.find(pattern) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto f = read_frame(left);
    if (!f) return false;
    if (f->type == 3) output_ += f->payload;
    else skipped_.push_back(*f);
  }
  return true;
}

bool ProtocolClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Bytes that arrive meanwhile stay in inbound_ for a later read_frame().
    if (!fill(deadline)) continue;
  }
  return true;
}

}  // namespace mirel::testing
