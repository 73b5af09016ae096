/*
 * Builds error chains and turns them into text. Each new context goes to the front, so the root
 * cause stays last.
 */
#include "mirel/support/error.hpp"

#include <cstring>

namespace mirel::support {

Error Error::from_errno(std::string_view what, int err) {
  Error e{std::string(what)};
  e.chain_.front() += ": ";
  e.chain_.front() += errno_text(err);
  return e;
}

Error Error::context(std::string message) && {
  // Works in place on an expiring error; the const overload copies first and then comes here,
  // leaving its original unchanged.
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string Error::display_chain() const {
  std::string out;
  for (const auto& m : chain_) {
    // An empty outermost message adds no leading separator.
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text;
  return out;
}

}  // namespace mirel::support
