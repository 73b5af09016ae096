/*
 * Checks the overlay's decisions without opening a window: the voice text, when the panel hides,
 * the order of pending approvals, the ids read from button names, and the panel's place and
 * greatest height. The approvals are driven through one container step by step, so each
 * expectation there depends on the calls before it. The geometry tests work from plain rectangles.
 */
#include "overlay_model.hpp"

#include <gtest/gtest.h>

namespace mirel::tray {
namespace {

TEST(OverlayModel, VoiceLooksAndHiding) {
  EXPECT_STREQ(voiceLook(VoiceState::listening).text, "Listening");
  EXPECT_STREQ(voiceLook(VoiceState::thinking).text, "Thinking\xE2\x80\xA6");
  EXPECT_STREQ(voiceLook(VoiceState::speaking).text, "Speaking");
  EXPECT_STREQ(voiceLook(VoiceState::idle).text, "Idle");
  EXPECT_TRUE(voiceHidesPanel(VoiceState::idle, false));
  // With the second argument true, an idle voice state leaves the panel up.
  EXPECT_FALSE(voiceHidesPanel(VoiceState::idle, true));
  EXPECT_FALSE(voiceHidesPanel(VoiceState::listening, false));
}

TEST(OverlayModel, PendingApprovalsKeepArrivalOrderAndMoveARepeatLast) {
  PendingApprovals pending;
  pending.put({"a1", "shell", "first", {}, {}});
  pending.put({"a2", "shell", "second", {}, {}});
  pending.put({"a1", "shell", "newer", {}, {}});
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending.inOrder()[0].id, "a2");
  EXPECT_EQ(pending.inOrder()[1].summary, "newer");
  EXPECT_TRUE(pending.remove("a2"));
  EXPECT_FALSE(pending.remove("a2"));
  EXPECT_EQ(pending.find("a1")->summary, "newer");
  EXPECT_TRUE(pending.remove("a1"));
  EXPECT_TRUE(pending.empty());
}

TEST(OverlayModel, ButtonNamesCarryTheId) {
  EXPECT_EQ(approvalIdFromName("allow-a1", kAllowPrefix), "a1");
  // Just the leading prefix is taken off, so an id may itself begin with "allow-". An empty id is
  // still a result, unlike nullopt for a name without the prefix.
  EXPECT_EQ(approvalIdFromName("deny-allow-x", kDenyPrefix), "allow-x");
  EXPECT_EQ(approvalIdFromName("allow-", kAllowPrefix), "");
  EXPECT_EQ(approvalIdFromName("deny-a1", kAllowPrefix), std::nullopt);
  EXPECT_EQ(approvalIdFromName("a1", kAllowPrefix), std::nullopt);
}

TEST(OverlayModel, PlacementAtTheTopRight) {
  // The offsets count from the monitor's own corner: on the second one x is 1280 + 1920 - 308 - 8
  // = 2884 and y is 100 + 32 = 132.
  EXPECT_EQ(panelOrigin({0, 0, 1280, 800}, 320, 120), (Point{952, 32}));
  EXPECT_EQ(panelOrigin({1280, 100, 1920, 1080}, 308, 200), (Point{1280 + 1920 - 308 - 8, 132}));
}

TEST(OverlayModel, HeightCappedAboveTheWorkAreaBottom) {
  struct Case {
    Rect monitor, workArea;
    int maxHeight;
  };
  // The height runs from the panel's top to 8 px above the work area's bottom. With a 28 px bar on
  // top that bottom is 28 + 772 = 800, which again gives 760. The last case would leave 100 - 32 -
  // 8 = 60, so the floor of 120 applies.
  const Case cases[] = {
      {{0, 0, 1280, 800}, {0, 0, 1280, 800}, 800 - 32 - 8},
      // A bar at the bottom takes its height; one at the top does not move the panel.
      {{0, 0, 1280, 800}, {0, 0, 1280, 760}, 760 - 32 - 8},
      {{0, 0, 1280, 800}, {0, 28, 1280, 772}, 800 - 32 - 8},
      // A second monitor below and to the right of the first.
      {{1280, 100, 1920, 1080}, {1280, 100, 1920, 1040}, 100 + 1040 - 8 - 132},
      // A screen too short for rows still keeps the panel's first height.
      {{0, 0, 640, 100}, {0, 0, 640, 100}, 120},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panelMaxHeight(c.monitor, c.workArea), c.maxHeight)
        << c.monitor.x << "," << c.monitor.y << " " << c.workArea.height;
  }
}

}  // namespace
}  // namespace mirel::tray
