/*
 * Picks the base URLs and token path of the agent to talk to, and later reads the token itself.
 * The choice rests on stat alone, so a chosen path can still yield no token when it is read. A
 * candidate token file goes through one size-limited read and then one check of its text; failing
 * either counts the same as a missing file.
 */
#include "agent_endpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mirel/support/dirs.hpp"
#include "mirel/support/utf8.hpp"

namespace mirel::tray {
namespace {

constexpr size_t kMaxTokenBytes = 64 * 1024;

bool somethingAt(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string loopbackURL(const char* scheme, uint16_t port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

// The whole file when it is a regular file of at most 64 KiB; opened without blocking so a
// FIFO planted at the path cannot hang the tray.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> content;
  // fstat describes the descriptor already open, so replacing the path after open cannot make the
  // type and size checks apply to a different file.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxTokenBytes) {
    std::string data;
    char buf[4096];
    bool ok = true;
    // The file may grow after fstat, so the limit is enforced again here: the loop ends once data
    // passes 65,536 bytes, and the content is then dropped instead of cut short.
    while (data.size() <= kMaxTokenBytes) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (ok && data.size() <= kMaxTokenBytes) content = std::move(data);
  }
  ::close(fd);
  return content;
}

std::optional<std::string> tokenFrom(const std::filesystem::path& path) {
  auto content = readSmallFile(path);
  if (!content || !support::is_utf8(*content)) return std::nullopt;
  const char* space = " \t\n\r\f\v";
  size_t first = content->find_first_not_of(space);
  if (first == std::string::npos) return std::nullopt;
  size_t last = content->find_last_not_of(space);
  std::string token = content->substr(first, last - first + 1);
  // Trimming has removed white space at the ends only, so "ab\n" gives "ab" while "a\nb" is
  // refused as a whole.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return token;
}

}  // namespace

EndpointInputs EndpointInputs::real() {
  EndpointInputs inputs;
  // An unknown folder becomes an empty path, which resolve tests for so that it never builds a
  // token path relative to the working directory.
  inputs.home = support::home_dir().value_or(std::filesystem::path());
  inputs.dataDir = support::app_data_dir(support::agent_data_id()).value_or(std::filesystem::path());
  return inputs;
}

AgentEndpoint AgentEndpoint::resolve(const EndpointInputs& in) {
  AgentEndpoint stable{loopbackURL("http", in.stableHttpPort), loopbackURL("ws", in.stableWsPort),
                       in.dataDir.empty() ? std::filesystem::path() : in.dataDir / "stable" / "session.token",
                       "stable"};
  if (!stable.tokenPath.empty() && somethingAt(stable.tokenPath)) return stable;
  if (!in.home.empty()) {
    for (const char* workspace : {"Documents/Programming/Mirel/Orvanta", "Documents/Mirel/Orvanta", "Mirel/Orvanta"}) {
      auto token = in.home / workspace / ".dev-data" / "session.token";
      if (somethingAt(token)) {
        return AgentEndpoint{loopbackURL("http", in.devHttpPort), loopbackURL("ws", in.devWsPort), token, "dev"};
      }
    }
  }
  return stable;
}

std::optional<std::string> AgentEndpoint::readToken() const {
  if (tokenPath.empty()) return std::nullopt;
  if (auto token = tokenFrom(tokenPath.parent_path() / "owner-ui.token")) return token;
  return tokenFrom(tokenPath);
}

}  // namespace mirel::tray
