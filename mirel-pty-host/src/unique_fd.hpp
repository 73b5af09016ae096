// An owned file descriptor, closed when released.
#pragma once

#include <unistd.h>

#include <utility>

namespace mirel::pty_host {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all of `len` bytes, retrying on EINTR and short writes. Sockets are written
// with MSG_NOSIGNAL so a vanished peer is an error, never a signal.
bool write_all(int fd, const void* data, size_t len);
bool send_all(int fd, const void* data, size_t len);

}  // namespace mirel::pty_host
