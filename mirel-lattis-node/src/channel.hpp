// The channel names of the JavaScript face: exact and case-sensitive; the core's wire
// names ("http-tunnel", "input-reliable") are not among them.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "mirel/lattis_ffi/channel.hpp"
#include "mirel/lattis_ffi/error.hpp"

namespace mirel::lattis_node {

using lattis_ffi::LattisChannel;

constexpr std::string_view js_channel_name(LattisChannel channel) {
  switch (channel) {
    case LattisChannel::Control: return "control";
    case LattisChannel::Rpc: return "rpc";
    case LattisChannel::Streams: return "streams";
    case LattisChannel::Metadata: return "metadata";
    case LattisChannel::HttpTunnel: return "httpTunnel";
    case LattisChannel::InputReliable: return "inputReliable";
  }
  return "control";
}

constexpr std::optional<LattisChannel> parse_js_channel(std::string_view name) {
  for (LattisChannel channel : lattis_ffi::kAllChannels) {
    if (js_channel_name(channel) == name) return channel;
  }
  return std::nullopt;
}

// A channel name from JavaScript, or InvalidArgument naming it in its debug form.
inline std::expected<LattisChannel, lattis_ffi::LattisError> parse_channel(std::string_view name) {
  if (auto channel = parse_js_channel(name)) return *channel;
  return std::unexpected(
      lattis_ffi::LattisError::invalid_argument(fmt::format("unknown channel {}", lattis_ffi::debug_quote(name))));
}

}  // namespace mirel::lattis_node
