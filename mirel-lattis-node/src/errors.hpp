// The JavaScript edge's view of core errors without Node-API: the neutral error shape,
// the Internal error of an unexpected failure, the integer range check, and the panic
// barriers for synchronous bodies and for the futures behind Promises.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "faults.hpp"
#include "mirel/lattis_ffi/error.hpp"

namespace mirel::lattis_node {

using lattis_ffi::LattisCloseReason;
using lattis_ffi::LattisError;

using DetailValue = std::variant<LattisCloseReason, std::string, double>;

struct ErrorShape {
  std::string message;
  std::vector<std::pair<std::string_view, DetailValue>> detail;
  std::string_view code;
};

ErrorShape error_shape(const LattisError& error);

// The text of the plain error used when the coded Error cannot be built: "<code>: <message>".
std::string fallback_text(const LattisError& error);

// Writes "[lattis-node] panic in <op>; reported as Internal" and returns Internal
// "panic in <op>".
LattisError panic_error(std::string_view op);

// `value` in plain decimal notation, without an exponent: shortest round-trip digits,
// padded with zeros beyond them; "NaN", "inf", "-inf".
std::string plain_decimal(double value);

inline constexpr std::uint64_t kMaxTimeoutMs = 4294967295ULL;
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

// A JavaScript number that must be a whole number in 0..=max (-0 counts as 0); otherwise
// InvalidArgument "<name> must be an integer in 0..=<max>, got <value>".
std::expected<std::uint64_t, LattisError> check_range(std::string_view name, double value, std::uint64_t max);

template <typename T>
struct is_expected : std::false_type {};
template <typename T>
struct is_expected<std::expected<T, LattisError>> : std::true_type {};

// The panic barrier alone: the body's result (a value or a LattisError), or
// panic_error(op) when the body fails unexpectedly. `point` is where a test may inject
// such a failure.
template <typename Body>
auto guard(std::string_view op, Body&& body, faults::Point point = faults::Point::Body) {
  using R = std::invoke_result_t<Body>;
  using Out = std::conditional_t<is_expected<R>::value, R, std::expected<R, LattisError>>;
  try {
    faults::check(point, op);
    if constexpr (std::is_void_v<R>) {
      std::forward<Body>(body)();
      return Out{};
    } else {
      return Out(std::forward<Body>(body)());
    }
  } catch (...) {
    return Out(std::unexpected(panic_error(op)));
  }
}

// The barrier around a future behind a Promise: an unexpected failure anywhere in it ends
// it with panic_error(op). A cancelled wait (the environment went away) is passed on.
template <typename T>
asio::awaitable<std::expected<T, LattisError>> guard_async(std::string op,
                                                           asio::awaitable<std::expected<T, LattisError>> future) {
  std::exception_ptr failure;
  try {
    faults::check(faults::Point::Future, op);
    co_return co_await std::move(future);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  failure = nullptr;
  co_return std::unexpected(panic_error(op));
}

}  // namespace mirel::lattis_node
