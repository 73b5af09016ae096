/*
 * Pins how JSON params become typed tray values and back. decodeFromParams accepts a model's
 * fields directly in params or under a wrapper key such as "payload" or "voice", and yields an
 * empty optional when nothing fits. The last test checks that equality, hashing and encoding
 * agree, so a value survives a round trip and an absent optional stays distinct from an empty or
 * zero one.
 */
#include "wire_models.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace mirel::tray {
namespace {

// Malformed text throws here, so a typo in a literal cannot pass as a refused decode.
Json parse(const std::string& text) { return Json::parse(text); }

TEST(WireModels, NotificationTable) {
  struct Case {
    const char* params;
    std::optional<TrayNotification> expected;
  };
  // Fields in params win over a wrapper, but if they fail to decode the wrapper is still tried:
  // ttlMs "500" is refused alone, yet with a valid payload beside it the result is b. Null counts
  // as absent. A ttlMs must be a whole number that fits int64, so 1e3 gives 1000 while 1.5 and
  // 9223372036854775808 are refused. One bad action refuses the whole notification; an unknown key
  // such as x is ignored.
  const std::vector<Case> cases = {
      {R"({"id":"alpha","title":"T"})", TrayNotification{"alpha", "T", {}, {}, {}}},
      {R"({"notification":{"id":"alpha","title":"T"}})", TrayNotification{"alpha", "T", {}, {}, {}}},
      {R"({"id":"alpha","title":"A","notification":{"id":"beta","title":"B"}})", TrayNotification{"alpha", "A", {}, {}, {}}},
      {R"({"id":"a","title":"T","ttlMs":null,"body":null,"actions":null})", TrayNotification{"a", "T", {}, {}, {}}},
      {R"({"id":"a","title":"T","ttlMs":"500"})", std::nullopt},
      {R"({"id":"a","title":"T","ttlMs":"500","payload":{"id":"b","title":"U"}})", TrayNotification{"b", "U", {}, {}, {}}},
      {R"({"id":"a","title":"T","ttlMs":1.0})", TrayNotification{"a", "T", {}, 1, {}}},
      {R"({"id":"a","title":"T","ttlMs":1e3})", TrayNotification{"a", "T", {}, 1000, {}}},
      {R"({"id":"a","title":"T","ttlMs":1.5})", std::nullopt},
      {R"({"id":"a","title":"T","ttlMs":9223372036854775807})", TrayNotification{"a", "T", {}, INT64_MAX, {}}},
      {R"({"id":"a","title":"T","ttlMs":9223372036854775808})", std::nullopt},
      {R"({"id":"a","title":"T","ttlMs":-9223372036854775808})", TrayNotification{"a", "T", {}, INT64_MIN, {}}},
      {R"({"id":"a","title":"T","ttlMs":true})", std::nullopt},
      {R"({"id":"a","title":"T","actions":[]})", TrayNotification{"a", "T", {}, {}, std::vector<NotificationAction>{}}},
      {R"({"id":"a","title":"T","body":"b","actions":[{"label":"Open","id":"open","x":1}]})",
       TrayNotification{"a", "T", "b", {}, std::vector<NotificationAction>{{"Open", "open"}}}},
      {R"({"id":"a","title":"T","actions":[{"label":"Open","id":"open"},{"id":"x"}]})", std::nullopt},
      {R"({"id":"a","title":"T","actions":{"label":"Open","id":"open"}})", std::nullopt},
      {R"({"id":"a","title":3})", std::nullopt},
      {R"({"id":null,"title":"T"})", std::nullopt},
      {R"({"data":[{"id":"a","title":"T"}]})", std::nullopt},
      {R"({"data":"text"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"ID":"a","title":"T"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(decodeFromParams<TrayNotification>(parse(c.params)), c.expected);
  }
  // An array at the top is refused even though its element would decode.
  EXPECT_FALSE(decodeFromParams<TrayNotification>(parse(R"([{"id":"a","title":"T"}])")));
}

TEST(WireModels, ApprovalAndVoiceTable) {
  TrayApproval approval{"a1", "shell", "run ls", {}, {}};
  EXPECT_EQ(decodeFromParams<TrayApproval>(parse(R"({"payload":{"id":"a1","tool":"shell","summary":"run ls"}})")), approval);
  // The voice wrapper is not reserved for voice states; an approval under it decodes too.
  EXPECT_EQ(decodeFromParams<TrayApproval>(parse(R"({"voice":{"id":"a1","tool":"shell","summary":"run ls"}})")), approval);
  EXPECT_EQ(decodeFromParams<TrayApproval>(
                parse(R"({"id":"a1","tool":"shell","summary":"run ls","args":"-l","deadlineMs":5})")),
            (TrayApproval{"a1", "shell", "run ls", "-l", 5}));
  EXPECT_FALSE(decodeFromParams<TrayApproval>(parse(R"({"id":"a1","tool":"shell"})")));
  // An optional field may be missing, but a wrong type refuses the whole approval rather than
  // dropping the field.
  EXPECT_FALSE(decodeFromParams<TrayApproval>(parse(R"({"id":"a1","tool":"shell","summary":"s","args":7})")));

  EXPECT_EQ(decodeFromParams<TrayVoiceState>(parse(R"({"state":"listening","level":0.4})")),
            (TrayVoiceState{VoiceState::listening, 0.4}));
  EXPECT_EQ(decodeFromParams<TrayVoiceState>(parse(R"({"voice":{"state":"speaking"}})")),
            (TrayVoiceState{VoiceState::speaking, {}}));
  // An integer is accepted for level, and 3 stays 3.0 with no clamp to 1.
  EXPECT_EQ(decodeFromParams<TrayVoiceState>(parse(R"({"state":"idle","level":3})")), (TrayVoiceState{VoiceState::idle, 3.0}));
  EXPECT_FALSE(decodeFromParams<TrayVoiceState>(parse(R"({"state":"Listening"})")));
  EXPECT_FALSE(decodeFromParams<TrayVoiceState>(parse(R"({"state":"idle","level":"loud"})")));
  EXPECT_FALSE(decodeFromParams<TrayVoiceState>(parse(R"({"state":1})")));
  EXPECT_FALSE(decodeFromParams<TrayVoiceState>(parse(R"({"state":"idle","level":true})")));
}

TEST(WireModels, DeepArrayUnderAWrapperIsSkippedWithoutRecursion) {
  // The arrays nest a million levels deep, so a decoder that called itself per level would run out
  // of stack instead of returning empty.
  std::string deep = R"({"data":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
  Json params = Json::parse(deep);
  EXPECT_FALSE(decodeFromParams<TrayNotification>(params));
  EXPECT_FALSE(decodeFromParams<TrayVoiceState>(params));
}

TEST(WireModels, EqualityHashAndRoundTrip) {
  TrayNotification a{"a", "T", "b", 5, std::vector<NotificationAction>{{"L", "i"}}};
  TrayNotification noActions{"a", "T", "b", 5, {}};
  TrayNotification emptyActions{"a", "T", "b", 5, std::vector<NotificationAction>{}};
  EXPECT_NE(a, noActions);
  // No list and an empty list are different values, which is why the set below holds three: the
  // second a is the only duplicate.
  EXPECT_NE(noActions, emptyActions);
  std::unordered_set<TrayNotification> set{a, noActions, emptyActions, a};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(std::hash<TrayNotification>{}(a), std::hash<TrayNotification>{}(TrayNotification(a)));

  EXPECT_EQ(decodeTrayNotification(encode(a)), a);
  // The exact text fixes that keys come out sorted and that absent actions leave no key, not a
  // null.
  EXPECT_EQ(encode(noActions).dump(), R"({"body":"b","id":"a","title":"T","ttlMs":5})");
  TrayApproval ap{"x", "t", "s", {}, 9};
  EXPECT_EQ(decodeTrayApproval(encode(ap)), ap);
  EXPECT_FALSE(encode(ap).contains("args"));
  TrayVoiceState v{VoiceState::thinking, 0.5};
  EXPECT_EQ(decodeTrayVoiceState(encode(v)), v);
  EXPECT_EQ(encode(TrayVoiceState{}).dump(), R"({"state":"idle"})");
  // A missing level and a level of 0.0 must not compare equal, or the set would hold one.
  std::unordered_set<TrayVoiceState> voices{TrayVoiceState{VoiceState::idle, {}}, TrayVoiceState{VoiceState::idle, 0.0}};
  EXPECT_EQ(voices.size(), 2u);
}

}  // namespace
}  // namespace mirel::tray
