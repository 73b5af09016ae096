#include "input_report_guard.hpp"

#include <cerrno>

#include "unique_fd.hpp"

namespace mirel::pty_host {

std::expected<void, support::Error> write_input_echo_safe(int writer_fd, int, std::span<const uint8_t> data) {
  if (!write_all(writer_fd, data.data(), data.size())) {
    return std::unexpected(support::Error::from_errno("pty write", errno));
  }
  return {};
}

}  // namespace mirel::pty_host
