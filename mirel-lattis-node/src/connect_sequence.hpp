// What LattisEndpoint.connect does around the core's dial, without Node-API: the option
// checks on the JavaScript thread, then, in the future, the inbox's reservation, the dial
// and the inbox's settlement.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "inbox.hpp"
#include "mirel/lattis_ffi/cancel.hpp"
#include "mirel/lattis_ffi/config.hpp"
#include "mirel/lattis_ffi/endpoint.hpp"

namespace mirel::lattis_node {

// The receive budget of a connection made from JavaScript when the caller names none.
inline constexpr std::uint64_t kDefaultReceiveBudgetBytes = 16777216;

// The numbers of the connect options as JavaScript gave them (absent: missing or undefined).
struct ConnectNumbers {
  std::optional<double> timeout_ms;
  std::optional<double> receive_budget_bytes;
};

// The checked numbers: the dial budget override and the receive budget size.
struct CheckedNumbers {
  std::optional<std::uint32_t> timeout_ms;
  std::uint64_t receive_budget_bytes = kDefaultReceiveBudgetBytes;
};

// timeoutMs, then receiveBudgetBytes, each against its range; the first failure.
std::expected<CheckedNumbers, LattisError> check_connect_numbers(const ConnectNumbers& numbers);

struct ConnectRequest {
  std::shared_ptr<lattis_ffi::LattisEndpoint> endpoint;
  std::shared_ptr<InboxShared> inbox;
  lattis_ffi::LattisPeerAddr peer;
  bool local_discovery = false;
  bool zero_rtt_early_open = false;
  std::expected<CheckedNumbers, LattisError> numbers;
  std::shared_ptr<lattis_ffi::LattisCancelToken> cancel;  // may be null
};

// The future behind the connect Promise. The inbox is reserved first: a disposed or
// already reserved inbox fails the connect and is left as it was. Every later failure (the
// option check, the address, the budget, the dial) uses the inbox up. A connection made
// while the inbox was disposed is ended and fails with "inbox disposed during connect".
asio::awaitable<std::expected<std::shared_ptr<LattisConnection>, LattisError>> connect_sequence(ConnectRequest request);

// The JavaScript thread's last look before it hands the connection out: an inbox disposed
// since the settlement ends the connection and fails the connect.
std::expected<void, LattisError> still_attached(const InboxShared& inbox, LattisConnection& connection);

}  // namespace mirel::lattis_node
