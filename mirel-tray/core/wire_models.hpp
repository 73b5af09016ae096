// The records the agent pushes to the tray: notifications with their actions, approval
// requests and the voice state. Strict decoding from parsed JSON, encoding, equality, hashing,
// and the search for a record inside a message's params.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mirel::tray {

using Json = nlohmann::json;

struct NotificationAction {
  std::string label;
  std::string id;
  bool operator==(const NotificationAction&) const = default;
};

struct TrayNotification {
  std::string id;
  std::string title;
  std::optional<std::string> body;
  std::optional<int64_t> ttlMs;
  std::optional<std::vector<NotificationAction>> actions;
  bool operator==(const TrayNotification&) const = default;
};

struct TrayApproval {
  std::string id;
  std::string tool;
  std::string summary;
  std::optional<std::string> args;
  std::optional<int64_t> deadlineMs;
  bool operator==(const TrayApproval&) const = default;
};

enum class VoiceState { idle, listening, thinking, speaking };

struct TrayVoiceState {
  VoiceState state = VoiceState::idle;
  std::optional<double> level;
  bool operator==(const TrayVoiceState&) const = default;
};

const char* voiceStateText(VoiceState state);

// Strict decoding of one record from a JSON value: required keys present with their type,
// optional keys missing or null are absent, any wrongly typed key fails the record, unknown
// keys are ignored. The value is read in place; nothing is copied or serialised.
std::optional<NotificationAction> decodeNotificationAction(const Json& value);
std::optional<TrayNotification> decodeTrayNotification(const Json& value);
std::optional<TrayApproval> decodeTrayApproval(const Json& value);
std::optional<TrayVoiceState> decodeTrayVoiceState(const Json& value);

// Encoding: required keys always, optional keys only when present.
Json encode(const NotificationAction& action);
Json encode(const TrayNotification& notification);
Json encode(const TrayApproval& approval);
Json encode(const TrayVoiceState& voice);

template <typename Record>
std::optional<Record> decodeRecord(const Json& value);
template <>
inline std::optional<TrayNotification> decodeRecord<TrayNotification>(const Json& v) { return decodeTrayNotification(v); }
template <>
inline std::optional<TrayApproval> decodeRecord<TrayApproval>(const Json& v) { return decodeTrayApproval(v); }
template <>
inline std::optional<TrayVoiceState> decodeRecord<TrayVoiceState>(const Json& v) { return decodeTrayVoiceState(v); }

// Finds a record in a message's params: the params object itself first, then the values under
// "notification", "approval", "voice", "data" and "payload", whatever the record's kind. The
// first candidate that is an object and decodes wins.
template <typename Record>
std::optional<Record> decodeFromParams(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  if (auto record = decodeRecord<Record>(params)) return record;
  for (const char* key : {"notification", "approval", "voice", "data", "payload"}) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_object()) continue;
    if (auto record = decodeRecord<Record>(*it)) return record;
  }
  return std::nullopt;
}

}  // namespace mirel::tray

template <>
struct std::hash<mirel::tray::NotificationAction> {
  size_t operator()(const mirel::tray::NotificationAction& a) const noexcept;
};
template <>
struct std::hash<mirel::tray::TrayNotification> {
  size_t operator()(const mirel::tray::TrayNotification& n) const noexcept;
};
template <>
struct std::hash<mirel::tray::TrayApproval> {
  size_t operator()(const mirel::tray::TrayApproval& a) const noexcept;
};
template <>
struct std::hash<mirel::tray::TrayVoiceState> {
  size_t operator()(const mirel::tray::TrayVoiceState& v) const noexcept;
};
