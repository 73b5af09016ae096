// The client socket protocol: typed, length-prefixed frames, and the session description
// that the session-info frame and the metadata file carry.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mirel/support/wiping.hpp"

namespace mirel::pty_host {

enum class FrameType : uint8_t {
  Hello = 0,
  SessionInfo = 1,
  ScrollbackReplay = 2,
  TerminalData = 3,
  Resize = 4,
  Exited = 5,
  Ping = 6,
  Pong = 7,
  Shutdown = 8,
  SnapshotRequest = 9,
  ScrollbackSnapshot = 10,
  Detach = 11,
  SetTheme = 12,
  SetSecretMasks = 13,
  SecretMasksStatus = 14,
};

inline constexpr uint8_t kMaxFrameType = 14;
inline constexpr uint32_t kMaxInboundPayload = 4 * 1024 * 1024;
inline constexpr size_t kFrameHeaderLen = 5;
inline constexpr uint8_t kDataPlaneVersion = 1;
inline constexpr char kHostVersion[] = "0.3.317";

// An outbound frame, encoded once (type, little-endian length, payload) and shared by
// reference between the queues that carry it. Its bytes may be terminal output, so the
// block is wiped when the last reference goes.
using EncodedFrame = std::shared_ptr<const support::WipingBytes>;

EncodedFrame encode_frame(FrameType type, std::span<const uint8_t> payload);
// Writes the five header bytes of a frame of `len` payload bytes at `out`.
void write_frame_header(uint8_t* out, FrameType type, uint32_t len);

uint32_t read_le32(const uint8_t* p);

// Why taking frames from the front of an inbound buffer stopped.
enum class SplitStop {
  NeedMore,   // the buffer ends inside a header or a payload
  Oversized,  // a header announces more than kMaxInboundPayload
  BadType,    // a header names a type above kMaxFrameType
  Ended,      // the frame handler asked to stop (that frame counts as taken)
};

struct FrameSplit {
  size_t taken = 0;  // bytes of the frames handed over; a bad header starts here
  SplitStop stop = SplitStop::NeedMore;
  uint32_t length = 0;  // the announced length, for Oversized
};

// Hands each whole frame at the front of `buffer` to `on_frame(type, payload)`, in order,
// until it returns false or the buffer runs out. A header is judged (length first, then
// type) as soon as its five bytes are there, before its payload has arrived.
template <typename OnFrame>
FrameSplit split_frames(std::span<const uint8_t> buffer, OnFrame&& on_frame) {
  FrameSplit out;
  while (buffer.size() - out.taken >= kFrameHeaderLen) {
    const uint8_t* head = buffer.data() + out.taken;
    uint32_t len = read_le32(head + 1);
    if (len > kMaxInboundPayload) {
      out.stop = SplitStop::Oversized;
      out.length = len;
      return out;
    }
    if (head[0] > kMaxFrameType) {
      out.stop = SplitStop::BadType;
      return out;
    }
    if (buffer.size() - out.taken - kFrameHeaderLen < len) return out;
    bool go_on = on_frame(static_cast<FrameType>(head[0]), std::span<const uint8_t>(head + kFrameHeaderLen, len));
    out.taken += kFrameHeaderLen + len;
    if (!go_on) {
      out.stop = SplitStop::Ended;
      return out;
    }
  }
  return out;
}

struct SessionInfoPayload {
  std::string terminal_id;
  std::string workspace_id;
  uint32_t pid = 0;
  std::string shell;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::string cwd;
  std::string version = kHostVersion;
  std::string started_at;
  std::string host_instance_id;
  std::vector<std::string> caps{"set-theme", "secret-masks"};
  bool has_theme = false;
};

// Compact JSON, keys in their fixed order; invalid UTF-8 in a text is replaced.
std::string session_info_json(const SessionInfoPayload& info);
// The metadata file's form: two-space indent, no trailing newline.
std::string session_info_json_pretty(const SessionInfoPayload& info);

EncodedFrame session_info_message(const SessionInfoPayload& info);
EncodedFrame exited_message(int32_t code);

}  // namespace mirel::pty_host
