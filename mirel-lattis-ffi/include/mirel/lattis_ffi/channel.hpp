// The six channels of a connection, with their fixed indexes, tag bytes and names.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mirel::lattis_ffi {

enum class LattisChannel : std::uint8_t {
  Control = 0,
  Rpc = 1,
  Streams = 2,
  Metadata = 3,
  HttpTunnel = 4,
  InputReliable = 5,
};

inline constexpr std::array<LattisChannel, 6> kAllChannels = {
    LattisChannel::Control,  LattisChannel::Rpc,        LattisChannel::Streams,
    LattisChannel::Metadata, LattisChannel::HttpTunnel, LattisChannel::InputReliable,
};

constexpr std::uint8_t channel_index(LattisChannel c) { return static_cast<std::uint8_t>(c); }
// The first byte of the channel's stream: 0x10 plus the index.
constexpr std::uint8_t channel_tag(LattisChannel c) { return static_cast<std::uint8_t>(0x10 + channel_index(c)); }

// The name used in diagnostics and error texts ("control", "http-tunnel", ...).
constexpr std::string_view channel_name(LattisChannel c) {
  switch (c) {
    case LattisChannel::Control: return "control";
    case LattisChannel::Rpc: return "rpc";
    case LattisChannel::Streams: return "streams";
    case LattisChannel::Metadata: return "metadata";
    case LattisChannel::HttpTunnel: return "http-tunnel";
    case LattisChannel::InputReliable: return "input-reliable";
  }
  return "unknown";
}

}  // namespace mirel::lattis_ffi
