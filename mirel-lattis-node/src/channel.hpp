// The channel names of the JavaScript face: exact and case-sensitive; the core's wire
// names ("http-tunnel", "input-reliable") are not among them.
#pragma once

#include <optional>
#include <string_view>

#include "mirel/lattis_ffi/channel.hpp"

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

}  // namespace mirel::lattis_node
