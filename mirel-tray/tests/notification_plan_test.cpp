/*
 * Checks how an agent's notification becomes a plan for the notification server, and how a key
 * coming back from that server becomes an answer to the agent. The planning tests start from one
 * sample record, vary its lifetime, body or title, and compare one planned part at a time. The key
 * mapping undoes the "action:" prefix that planning adds, and the text filter is tried alone
 * before its caps are checked again in a plan.
 */
#include "notification_plan.hpp"

#include <gtest/gtest.h>

#include "peer_text.hpp"

namespace mirel::tray {
namespace {

TrayNotification note(std::optional<int64_t> ttl = std::nullopt) {
  TrayNotification n;
  n.id = "alpha";
  n.title = "Build done";
  n.body = "a & b <i>x</i>";
  n.ttlMs = ttl;
  n.actions = std::vector<NotificationAction>{{"Open", "open"}, {"Body", "default"}};
  return n;
}

TEST(NotificationPlan, ActionsArePrefixedInOrder) {
  auto plan = planNotification(note(), false);
  EXPECT_EQ(plan.summary, "Build done");
  ASSERT_EQ(plan.actions.size(), 2u);
  EXPECT_EQ(plan.actions[0], (PlannedAction{"action:open", "Open"}));
  // An agent action named "default" cannot pass for a click on the body.
  EXPECT_EQ(plan.actions[1], (PlannedAction{"action:default", "Body"}));
}

TEST(NotificationPlan, BodyEscapedOnlyForMarkupServers) {
  EXPECT_EQ(planNotification(note(), true).body, "a &amp; b &lt;i&gt;x&lt;/i&gt;");
  EXPECT_EQ(planNotification(note(), false).body, "a & b <i>x</i>");
  auto noBody = note();
  noBody.body.reset();
  EXPECT_EQ(planNotification(noBody, true).body, std::nullopt);
}

TEST(NotificationPlan, LifetimeOnlyWhenPositiveAndClampedToATimer) {
  struct Case {
    std::optional<int64_t> ttl;
    std::optional<uint32_t> planned;
  };
  // Zero and negative lifetimes plan none at all, and anything above the uint32_t maximum of
  // 4294967295 is held at that maximum.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {-5, std::nullopt},
      {1500, 1500u},
      {4294967295LL, 4294967295u},
      {4294967296LL + 1000, 4294967295u},  // would wrap to 1000 ms
      {INT64_MAX, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(planNotification(note(c.ttl), false).ttlMs, c.planned);
}

TEST(NotificationPlan, ResponsesMapToAgentActions) {
  // There are two kinds of absence here. An outer nullopt means the key is no answer at all, while
  // AckAction{nullopt} is a click on the body with no action named. An empty id after the prefix
  // still counts as an action.
  EXPECT_EQ(ackForActionKey("default"), AckAction{std::nullopt});
  EXPECT_EQ(ackForActionKey("action:open"), AckAction{"open"});
  EXPECT_EQ(ackForActionKey("action:default"), AckAction{"default"});
  EXPECT_EQ(ackForActionKey("action:"), AckAction{""});
  EXPECT_EQ(ackForActionKey("open"), std::nullopt);
  EXPECT_EQ(ackForActionKey(""), std::nullopt);
}

TEST(PeerText, CapsAndReplacesControls) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  // The ellipsis comes on top of the limit: "abcdef" at 3 keeps three characters and then adds it.
  // The NUL case passes its length, since a plain literal would end at the NUL. A sequence cut
  // short gives one replacement for each of its bytes.
  const Case cases[] = {
      {"plain", 10, "plain"},
      {"tab\tand\nline", 20, "tab\tand\nline"},
      {std::string("nul\0here", 8), 20, "nul\xEF\xBF\xBDhere"},
      {"bell\a\x1b[31m", 20, "bell\xEF\xBF\xBD\xEF\xBF\xBD[31m"},
      {"abcdef", 3, "abc\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},  // counts characters, not bytes
      {"bad \xFF byte", 20, "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x80", 20, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerText(c.in, c.limit), c.out) << c.in;
}

TEST(PeerText, OneMebibyteBodyIsCut) {
  auto n = note();
  n.body = std::string(1 << 20, 'x');
  n.title = std::string(1000, 't');
  auto plan = planNotification(n, false);
  EXPECT_EQ(plan.body, std::string(kLongTextLimit, 'x') + "\u2026");
  EXPECT_EQ(plan.summary, std::string(kShortTextLimit, 't') + "\u2026");
}

}  // namespace
}  // namespace mirel::tray
