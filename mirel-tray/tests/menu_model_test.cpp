/*
 * Compares the menu's texts with the exact strings expected of them: the connection row for
 * several pairs of connection state and label, then the titles of the pause and voice rows.
 */
#include "menu_model.hpp"

#include <gtest/gtest.h>

namespace mirel::tray {
namespace {

TEST(MenuModel, ConnectionRowsByStateAndLabel) {
  struct Case {
    ConnectionState state;
    std::string label;
    ConnectionRow row;
  };
  const Case cases[] = {
      {ConnectionState::disconnected(), "stable", {"Disconnected", true}},
      {ConnectionState::connecting(), "stable", {"Connecting to stable\u2026", true}},
      {ConnectionState::connecting(), "dev", {"Connecting to dev\u2026", true}},
      {ConnectionState::connected(), "stable", {"Connected (stable)", false}},
      {ConnectionState::connected(), "dev", {"Connected (dev)", false}},
      {ConnectionState::reconnecting(4), "stable", {"Reconnecting\u2026 (attempt 4)", true}},
      {ConnectionState::reconnecting(12), "dev", {"Reconnecting\u2026 (attempt 12)", true}},
  };
  // The label appears while connecting and once connected but not while reconnecting, so attempt
  // 12 on "dev" reads "Reconnecting… (attempt 12)" without "dev". The row's second member is false
  // just for the two connected cases.
  for (const auto& c : cases) EXPECT_EQ(connectionRow(c.state, c.label), c.row) << c.row.title;
  EXPECT_STREQ(kConnectingTitle, "Connecting\xE2\x80\xA6");
}

TEST(MenuModel, PauseAndVoiceTitles) {
  EXPECT_STREQ(pauseTitle(false), "Pause notifications");
  EXPECT_STREQ(pauseTitle(true), "Resume notifications");
  EXPECT_STREQ(voiceTitle(VoiceState::idle), "Voice: idle");
  EXPECT_STREQ(voiceTitle(VoiceState::listening), "Voice: listening");
  EXPECT_STREQ(voiceTitle(VoiceState::thinking), "Voice: thinking\xE2\x80\xA6");
  EXPECT_STREQ(voiceTitle(VoiceState::speaking), "Voice: speaking");
}

}  // namespace
}  // namespace mirel::tray
