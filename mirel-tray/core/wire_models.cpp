/*
 * Turns parsed JSON into the tray's records and back, and hashes the records. Each decoder first
 * makes sure it has an object, then pulls its fields through a FieldReader, whose failure flag is
 * looked at once at the end, so a record comes out whole or not at all. The encoders write the
 * same keys that the decoders read. The hashes cover the same members as the defaulted equality,
 * so a member added to a record has to be added to its decoder, encoder and hash together.
 */
#include "wire_models.hpp"

#include <cmath>

namespace mirel::tray {
namespace {

// Reads optional and required fields of one object, remembering whether any failed.
class FieldReader {
 public:
  // Keeps a reference and no copy, so the object must outlive the reader.
  explicit FieldReader(const Json& object) : object_(object) {}

  bool failed() const { return failed_; }

  // A missing, null or wrongly typed value sets the flag and gives an empty string, which lets the
  // caller read on; the placeholder never gets out, because the decoders return nothing once the
  // flag is set. An empty string that is really present is accepted.
  std::string text(const char* key) {
    auto value = optionalText(key);
    if (!value) failed_ = true;
    return value.value_or(std::string());
  }

  std::optional<std::string> optionalText(const char* key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
      failed_ = true;
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  // Any JSON number with an integral value that fits a signed 64-bit integer.
  std::optional<int64_t> optionalInteger(const char* key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    // is_number_integer is also true for unsigned values, so those are excluded here and
    // range-checked below; a direct get would turn 2^63 into a negative number.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    } else if (v->is_number_float()) {
      double d = v->get<double>();
      // The upper bound is exclusive because 2^63 is exactly representable as a double but does
      // not fit int64_t, and casting it would be undefined. So 5.0 gives 5, while 5.5,
      // 9223372036854775808.0 and infinities fail.
      if (std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
    }
    failed_ = true;
    return std::nullopt;
  }

  std::optional<double> optionalNumber(const char* key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) {
      failed_ = true;
      return std::nullopt;
    }
    return v->get<double>();
  }

  // Present and not null, else nothing.
  const Json* find(const char* key) {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void fail() { failed_ = true; }

 private:
  const Json& object_;
  bool failed_ = false;
};

// Depends on the order of the calls, so swapping two strings between members normally changes the
// result.
void hashCombine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <typename T>
size_t hashOptional(const std::optional<T>& value) {
  // Adding 1 keeps a present value whose hash is 0 apart from an absent one, which gives 0.
  return value ? std::hash<T>{}(*value) * 31 + 1 : 0;
}

}  // namespace

const char* voiceStateText(VoiceState state) {
  switch (state) {
    case VoiceState::idle:
      return "idle";
    case VoiceState::listening:
      return "listening";
    case VoiceState::thinking:
      return "thinking";
    case VoiceState::speaking:
      return "speaking";
  }
  // Reached only for a value outside the enumerators, for instance one made by a cast.
  return "idle";
}

std::optional<NotificationAction> decodeNotificationAction(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  FieldReader r(value);
  NotificationAction action{r.text("label"), r.text("id")};
  if (r.failed()) return std::nullopt;
  return action;
}

std::optional<TrayNotification> decodeTrayNotification(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  FieldReader r(value);
  TrayNotification n;
  n.id = r.text("id");
  n.title = r.text("title");
  n.body = r.optionalText("body");
  n.ttlMs = r.optionalInteger("ttlMs");
  if (const Json* actions = r.find("actions")) {
    if (!actions->is_array()) return std::nullopt;
    std::vector<NotificationAction> list;
    list.reserve(actions->size());
    for (const auto& element : *actions) {
      auto action = decodeNotificationAction(element);
      // One bad action fails the whole notification; the list is never shortened to the good ones.
      if (!action) return std::nullopt;
      list.push_back(std::move(*action));
    }
    n.actions = std::move(list);
  }
  if (r.failed()) return std::nullopt;
  return n;
}

std::optional<TrayApproval> decodeTrayApproval(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  FieldReader r(value);
  TrayApproval a;
  a.id = r.text("id");
  a.tool = r.text("tool");
  a.summary = r.text("summary");
  a.args = r.optionalText("args");
  a.deadlineMs = r.optionalInteger("deadlineMs");
  if (r.failed()) return std::nullopt;
  return a;
}

std::optional<TrayVoiceState> decodeTrayVoiceState(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  FieldReader r(value);
  TrayVoiceState v;
  std::string state = r.text("state");
  if (state == "idle") {
    v.state = VoiceState::idle;
  } else if (state == "listening") {
    v.state = VoiceState::listening;
  } else if (state == "thinking") {
    v.state = VoiceState::thinking;
  } else if (state == "speaking") {
    v.state = VoiceState::speaking;
  } else {
    // Also reached when "state" is missing, since text then gave an empty string. The match is
    // exact, so "Idle" fails too.
    r.fail();
  }
  v.level = r.optionalNumber("level");
  if (r.failed()) return std::nullopt;
  return v;
}

Json encode(const NotificationAction& action) { return Json{{"label", action.label}, {"id", action.id}}; }

Json encode(const TrayNotification& n) {
  Json out{{"id", n.id}, {"title", n.title}};
  if (n.body) out["body"] = *n.body;
  if (n.ttlMs) out["ttlMs"] = *n.ttlMs;
  // An empty list is written as [] and decodes back to an empty list, which stays distinct from no
  // "actions" key.
  if (n.actions) {
    Json list = Json::array();
    for (const auto& a : *n.actions) list.push_back(encode(a));
    out["actions"] = std::move(list);
  }
  return out;
}

Json encode(const TrayApproval& a) {
  Json out{{"id", a.id}, {"tool", a.tool}, {"summary", a.summary}};
  if (a.args) out["args"] = *a.args;
  if (a.deadlineMs) out["deadlineMs"] = *a.deadlineMs;
  return out;
}

Json encode(const TrayVoiceState& v) {
  Json out{{"state", voiceStateText(v.state)}};
  if (v.level) out["level"] = *v.level;
  return out;
}

}  // namespace mirel::tray

using namespace mirel::tray;

size_t std::hash<NotificationAction>::operator()(const NotificationAction& a) const noexcept {
  size_t seed = std::hash<std::string>{}(a.label);
  hashCombine(seed, std::hash<std::string>{}(a.id));
  return seed;
}

size_t std::hash<TrayNotification>::operator()(const TrayNotification& n) const noexcept {
  size_t seed = std::hash<std::string>{}(n.id);
  hashCombine(seed, std::hash<std::string>{}(n.title));
  hashCombine(seed, hashOptional(n.body));
  hashCombine(seed, hashOptional(n.ttlMs));
  // Starts at 1 for a present list so that an empty one hashes differently from an absent one.
  size_t actions = n.actions ? 1 : 0;
  if (n.actions) {
    for (const auto& a : *n.actions) hashCombine(actions, std::hash<NotificationAction>{}(a));
  }
  hashCombine(seed, actions);
  return seed;
}

size_t std::hash<TrayApproval>::operator()(const TrayApproval& a) const noexcept {
  size_t seed = std::hash<std::string>{}(a.id);
  hashCombine(seed, std::hash<std::string>{}(a.tool));
  hashCombine(seed, std::hash<std::string>{}(a.summary));
  hashCombine(seed, hashOptional(a.args));
  hashCombine(seed, hashOptional(a.deadlineMs));
  return seed;
}

size_t std::hash<TrayVoiceState>::operator()(const TrayVoiceState& v) const noexcept {
  size_t seed = static_cast<size_t>(v.state);
  hashCombine(seed, hashOptional(v.level));
  return seed;
}
