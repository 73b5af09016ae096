// The records the agent pushes to the tray, searched for in a message's params as the client
// does (the message parsed once, the params object or else an empty one). Each kind's search
// is held against a model written from the rules: the params themselves, then the values
// under "notification", "approval", "voice", "data" and "payload", the first object that
// decodes; required texts present, optional keys missing or null absent, any wrong type fails
// the record, an integer is any number with an integral value that a signed 64-bit integer
// holds. A record found encodes to an object that decodes, directly or through its text, to
// the same record with the same hash.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire_models.hpp"

using namespace mirel::tray;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A field as the rules read it: absent (missing or null), wrong, or present with its value.
template <typename T>
struct Field {
  bool wrong = false;
  std::optional<T> value;
};

const Json* present(const Json& object, const char* key) {
  if (!object.contains(key)) return nullptr;
  const Json& v = object[key];
  return v.is_null() ? nullptr : &v;
}

Field<std::string> text_field(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return {};
  if (!v->is_string()) return {true, {}};
  return {false, v->get<std::string>()};
}

// Integral and within [-2^63, 2^63 - 1], judged in long double, which holds every such value
// and every double exactly.
Field<int64_t> integer_field(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return {};
  long double x = 0;
  if (v->is_number_unsigned()) {
    x = static_cast<long double>(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    x = static_cast<long double>(v->get<int64_t>());
  } else if (v->is_number_float()) {
    x = v->get<double>();
  } else {
    return {true, {}};
  }
  if (!std::isfinite(x) || std::truncl(x) != x || x < -9223372036854775808.0L || x > 9223372036854775807.0L) {
    return {true, {}};
  }
  return {false, static_cast<int64_t>(x)};
}

std::optional<NotificationAction> model_action(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto label = text_field(v, "label");
  auto id = text_field(v, "id");
  if (!label.value || !id.value) return std::nullopt;
  return NotificationAction{*label.value, *id.value};
}

std::optional<TrayNotification> model_notification(const Json& v) {
  auto id = text_field(v, "id");
  auto title = text_field(v, "title");
  auto body = text_field(v, "body");
  auto ttl = integer_field(v, "ttlMs");
  if (!id.value || !title.value || body.wrong || ttl.wrong) return std::nullopt;
  TrayNotification n{*id.value, *title.value, body.value, ttl.value, {}};
  if (const Json* actions = present(v, "actions")) {
    if (!actions->is_array()) return std::nullopt;
    n.actions.emplace();
    for (const auto& element : *actions) {
      auto action = model_action(element);
      if (!action) return std::nullopt;
      n.actions->push_back(*action);
    }
  }
  return n;
}

std::optional<TrayApproval> model_approval(const Json& v) {
  auto id = text_field(v, "id");
  auto tool = text_field(v, "tool");
  auto summary = text_field(v, "summary");
  auto args = text_field(v, "args");
  auto deadline = integer_field(v, "deadlineMs");
  if (!id.value || !tool.value || !summary.value || args.wrong || deadline.wrong) return std::nullopt;
  return TrayApproval{*id.value, *tool.value, *summary.value, args.value, deadline.value};
}

std::optional<TrayVoiceState> model_voice(const Json& v) {
  auto state = text_field(v, "state");
  if (!state.value) return std::nullopt;
  TrayVoiceState out;
  const VoiceState states[] = {VoiceState::idle, VoiceState::listening, VoiceState::thinking, VoiceState::speaking};
  bool known = false;
  for (VoiceState s : states) {
    if (*state.value == voiceStateText(s)) {
      out.state = s;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  if (const Json* level = present(v, "level")) {
    if (!level->is_number()) return std::nullopt;
    out.level = level->get<double>();
  }
  return out;
}

template <typename Record>
void check_kind(const Json& params, std::optional<Record> (*model)(const Json&)) {
  const auto got = decodeFromParams<Record>(params);
  std::optional<Record> want;
  if (params.is_object()) {
    want = model(params);
    for (const char* key : {"notification", "approval", "voice", "data", "payload"}) {
      if (want) break;
      if (params.contains(key) && params[key].is_object()) want = model(params[key]);
    }
  }
  check(got == want);
  if (!got) return;
  const Json encoded = encode(*got);
  const auto again = decodeRecord<Record>(encoded);
  check(again == got);
  check(std::hash<Record>{}(*again) == std::hash<Record>{}(*got));
  check(decodeFromParams<Record>(Json::parse(encoded.dump())) == got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return 0;
  // A message's params, as the client takes them; any other value is searched as params too.
  static const Json kEmpty = Json::object();
  const Json* params = &message;
  if (message.is_object() && message.contains("method")) {
    params = message.contains("params") && message["params"].is_object() ? &message["params"] : &kEmpty;
  }
  check_kind<TrayNotification>(*params, model_notification);
  check_kind<TrayApproval>(*params, model_approval);
  check_kind<TrayVoiceState>(*params, model_voice);
  return 0;
}
