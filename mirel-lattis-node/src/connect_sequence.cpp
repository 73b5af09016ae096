/*
 * Carries one connect from raw option numbers to a settled inbox. check_connect_numbers turns
 * doubles into bounded integers, and its error travels inside the request, so connect_sequence can
 * report it after the inbox is reserved. The dial receives the listener and attach slot of that
 * reservation, and its result, good or bad, goes through settle_connect. still_attached repeats
 * the disposal check, because the inbox can be disposed between settlement and handover.
 */
#include "connect_sequence.hpp"

#include "errors.hpp"

namespace mirel::lattis_node {

namespace {

LattisError disposed_during_connect() { return LattisError::invalid_argument("inbox disposed during connect"); }

}  // namespace

std::expected<CheckedNumbers, LattisError> check_connect_numbers(const ConnectNumbers& numbers) {
  CheckedNumbers out;
  if (numbers.timeout_ms) {
    auto t = check_range("timeoutMs", *numbers.timeout_ms, kMaxTimeoutMs);
    if (!t) return std::unexpected(t.error());
    // The cast cannot truncate: kMaxTimeoutMs, 4294967295, is the largest std::uint32_t.
    out.timeout_ms = static_cast<std::uint32_t>(*t);
  }
  if (numbers.receive_budget_bytes) {
    auto b = check_range("receiveBudgetBytes", *numbers.receive_budget_bytes, kMaxSafeInteger);
    if (!b) return std::unexpected(b.error());
    out.receive_budget_bytes = *b;
  }
  return out;
}

asio::awaitable<std::expected<std::shared_ptr<LattisConnection>, LattisError>> connect_sequence(ConnectRequest request) {
  auto seat = request.inbox->begin_connect();
  if (!seat) co_return std::unexpected(seat.error());
  if (!request.numbers) co_return request.inbox->settle_connect(std::unexpected(request.numbers.error()));
  lattis_ffi::LattisConnectOptions options{request.numbers->timeout_ms, request.local_discovery,
                                           request.zero_rtt_early_open};
  auto dialled = co_await request.endpoint->connect_with(std::move(request.peer), options,
                                                         request.numbers->receive_budget_bytes,
                                                         std::move(seat->listener), std::move(request.cancel),
                                                         std::move(seat->attach));
  co_return request.inbox->settle_connect(std::move(dialled));
}

std::expected<void, LattisError> still_attached(const InboxShared& inbox, LattisConnection& connection) {
  if (!inbox.is_disposed()) return {};
  // The connect now returns only an error, so nobody else would receive this connection to end it.
  connection.disconnect();
  return std::unexpected(disposed_during_connect());
}

}  // namespace mirel::lattis_node
