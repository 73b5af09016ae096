/*
 * Turns outbound messages into blocks of bytes ready for the socket. The builders at the end
 * serialise a session description or an exit code into a payload, and encode_frame sets the header
 * in front of it in one shared allocation. Nothing here keeps state between calls.
 */
#include "protocol.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "mirel/support/encoding.hpp"

namespace mirel::pty_host {

// Shifting sends the length low byte first whatever the machine's own byte order: 300 (0x012c)
// becomes 2c 01 00 00, which read_le32 turns back into 300.
void write_frame_header(uint8_t* p, FrameType type, uint32_t len) {
  p[0] = static_cast<uint8_t>(type);
  p[1] = static_cast<uint8_t>(len);
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len >> 16);
  p[4] = static_cast<uint8_t>(len >> 24);
}

EncodedFrame encode_frame(FrameType type, std::span<const uint8_t> payload) {
  auto buf = std::make_shared<support::WipingBytes>(kFrameHeaderLen + payload.size());
  write_frame_header(buf->data(), type, static_cast<uint32_t>(payload.size()));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(buf->data() + kFrameHeaderLen, payload.data(), payload.size());
  return buf;
}

uint32_t read_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

namespace {

nlohmann::ordered_json to_json(const SessionInfoPayload& info) {
  nlohmann::ordered_json j;
  j["terminal_id"] = info.terminal_id;
  j["workspace_id"] = info.workspace_id;
  j["pid"] = info.pid;
  j["shell"] = info.shell;
  j["cols"] = info.cols;
  j["rows"] = info.rows;
  j["cwd"] = info.cwd;
  j["version"] = info.version;
  j["started_at"] = info.started_at;
  j["host_instance_id"] = info.host_instance_id;
  j["caps"] = info.caps;
  j["has_theme"] = info.has_theme;
  return j;
}

}  // namespace

std::string session_info_json(const SessionInfoPayload& info) {
  return to_json(info).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string session_info_json_pretty(const SessionInfoPayload& info) {
  return to_json(info).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

EncodedFrame session_info_message(const SessionInfoPayload& info) {
  return encode_frame(FrameType::SessionInfo, support::bytes_of(session_info_json(info)));
}

EncodedFrame exited_message(int32_t code) {
  // The conversion wraps modulo 2^32, so a code of -1 travels as ff ff ff ff.
  auto u = static_cast<uint32_t>(code);
  uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                  static_cast<uint8_t>(u >> 24)};
  return encode_frame(FrameType::Exited, b);
}

}  // namespace mirel::pty_host
