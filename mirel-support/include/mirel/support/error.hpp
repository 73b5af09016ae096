// An open error: a message with a chain of causes, outermost first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirel::support {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // An error for a failed system call: "<what>: <strerror(err)>".
  static Error from_errno(std::string_view what, int err);

  // Wraps this error in an outer context message; the old message becomes its cause.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain on one line: "outer: cause: root cause".
  std::string display_chain() const;

 private:
  std::vector<std::string> chain_{std::string()};
};

// The system's text for an errno value (thread-safe).
std::string errno_text(int err);

}  // namespace mirel::support
