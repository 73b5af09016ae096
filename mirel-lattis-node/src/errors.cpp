/*
 * Turns core errors and unexpected failures into neutral shapes and texts, and checks numbers that
 * came in as doubles. error_shape picks the detail fields by error kind, and fallback_text
 * flattens its result into one string. check_range uses plain_decimal for its message, so a
 * rejected value appears without an exponent.
 */
#include "errors.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "mirel/support/diag.hpp"

namespace mirel::lattis_node {

ErrorShape error_shape(const LattisError& error) {
  using K = LattisError::Kind;
  ErrorShape shape{error.display(), {}, error.name()};
  auto num = [](std::uint64_t v) { return DetailValue(static_cast<double>(v)); };
  switch (error.kind()) {
    case K::InvalidArgument:
    case K::ConnectFailed:
    case K::StreamFailed:
    case K::Internal: shape.detail.emplace_back("detail", error.text()); break;
    case K::Timeout: shape.detail.emplace_back("operation", error.text()); break;
    case K::ConnectionClosed: shape.detail.emplace_back("reason", error.reason()); break;
    case K::MessageTooLarge:
    case K::DatagramTooLarge:
      shape.detail.emplace_back("size", num(error.size()));
      shape.detail.emplace_back("max", num(error.max()));
      break;
    case K::Cancelled:
    case K::EndpointClosed:
    case K::DatagramsUnsupported: break;
  }
  return shape;
}

std::string fallback_text(const LattisError& error) {
  ErrorShape shape = error_shape(error);
  return fmt::format("{}: {}", shape.code, shape.message);
}

LattisError panic_error(std::string_view op) {
  support::diag("[lattis-node] panic in {}; reported as Internal", op);
  return LattisError::internal(fmt::format("panic in {}", op));
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the conversion cannot run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // [-]d[.ddd]e(+|-)xx
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars does not accept a leading plus sign, only a minus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Returning the literal rather than out drops the sign already pushed for -0.
  if (digits == "0") return "0";
  // The value is 0.d1d2...dn x 10^(exp+1).
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  // 1.5e-7 has digits 15 and exp -7, so point is -6 and the result is 0.00000015. 5e9 has one
  // digit and point 10, so nine zeros follow it. 12.5 has digits 125 and point 2, which puts the
  // point inside the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, point);
    out.push_back('.');
    out += digits.substr(point);
  }
  return out;
}

std::expected<std::uint64_t, LattisError> check_range(std::string_view name, double value, std::uint64_t max) {
  // The range test must precede the cast, since converting a double that does not fit the integer
  // type is undefined. Both limits declared in the header are exact as doubles, so comparing with
  // the converted max loses nothing for them.
  if (std::isfinite(value) && value == std::trunc(value) && value >= 0 && value <= static_cast<double>(max)) {
    return static_cast<std::uint64_t>(value);
  }
  return std::unexpected(LattisError::invalid_argument(
      fmt::format("{} must be an integer in 0..={}, got {}", name, max, plain_decimal(value))));
}

}  // namespace mirel::lattis_node
