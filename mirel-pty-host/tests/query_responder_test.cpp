// The terminal query scanner: every query answered the same whether its bytes come in one
// chunk or one at a time, colour replies taken from the theme a client set, and malformed
// or over-long sequences dropped without disturbing what follows.
#include "query_responder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_frames.hpp"

namespace mirel::pty_host {
namespace {

std::string text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string feed_whole(QueryResponder& r, const std::string& in) { return text(r.scan(bytes(in))); }

// Joins the replies of all scans, so the result can be compared directly with that of feed_whole.
std::string feed_bytewise(QueryResponder& r, const std::string& in) {
  std::string out;
  // The one-byte string lives until the full expression ends, so the span stays valid during the
  // scan.
  for (char c : in) out += text(r.scan(bytes(std::string(1, c))));
  return out;
}

// Uneven on purpose: mixed case, spaces around the cursor colour, an unreadable entry 3, and
// nothing for palette entries 4 and up.
TerminalTheme mocha() {
  TerminalTheme t;
  t.background = "#1e1e2e";
  t.foreground = "#CDD6F4";
  t.cursor = " #f5e0dc ";
  t.ansi = {"#45475a", "#f38ba8", "#a6e3a1", "not-a-colour"};
  return t;
}

struct Case {
  const char* name;
  bool with_theme;
  std::string in;
  std::string reply;
};

const std::string kEsc = "\x1b";
const std::string kSt = "\x1b\\";

// Each colour byte is sent doubled, so 1e becomes 1e1e, and a reply ends the way its query did,
// with BEL or ST. Palette index 67 is 16 + 1*36 + 2*6 + 3, the cube steps 1, 2 and 3, giving 5f,
// 87 and af. The greys climb by 10 from 08 at 232 to ee at 255. Within one palette request, each
// readable query gets its own reply, and the parts that set a colour or have an unusable index are
// passed over.
std::vector<Case> cases() {
  return {
      {"primary DA", false, "\x1b[c", "\x1b[?62;22c"},
      {"primary DA with 0", false, "\x1b[0c", "\x1b[?62;22c"},
      {"secondary DA", false, "\x1b[>c", "\x1b[>1;10;0c"},
      {"secondary DA with 0", false, "\x1b[>0c", "\x1b[>1;10;0c"},
      {"DA with other parameters", false, "\x1b[1c\x1b[?1c\x1b[>1c", ""},
      {"device status", false, "\x1b[5n", "\x1b[0n"},
      {"cursor position is not ours to answer", false, "\x1b[6n", ""},
      {"terminal version", false, "\x1b[>q", "\x1bP>|Mirel 0.3.317" + kSt},
      {"terminal version with 0", false, "\x1b[>0q", "\x1bP>|Mirel 0.3.317" + kSt},
      {"capability request, ST", false, "\x1bP+q544e;636f6c6f7273" + kSt, "\x1bP0+r" + kSt},
      {"capability request, BEL", false, "\x1bP+q544e\x07", "\x1bP0+r" + kSt},
      {"DCS too short for a request", false, "\x1bP+" + kSt, ""},
      {"other DCS", false, "\x1bPq#0;2;0;0;0" + kSt, ""},
      {"queries in one run, in order", false, "ls\r\n\x1b[c text \x1b[5n\x1b[>q", "\x1b[?62;22c\x1b[0n\x1bP>|Mirel 0.3.317" + kSt},
      {"ESC ESC still starts a sequence", false, "\x1b\x1b[c", "\x1b[?62;22c"},
      {"plain output", false, "hello world\r\n", ""},
      {"colour query without a theme", false, "\x1b]11;?\x07\x1b]4;1;?\x07", ""},
      {"scheme query before any scheme", false, "\x1b[?996n", ""},
      {"APC is skipped whole", false, "\x1b_\x1b[c\x1b\\\x1b[5n", "\x1b[0n"},
      {"SOS and PM are skipped", false, "\x1bXab\x07\x1b^cd\x1b\x1b\\\x1b[c", "\x1b[?62;22c"},
      {"foreground, BEL", true, "\x1b]10;?\x07", "\x1b]10;rgb:cdcd/d6d6/f4f4\x07"},
      {"background, ST", true, "\x1b]11;?" + kSt, "\x1b]11;rgb:1e1e/1e1e/2e2e" + kSt},
      {"cursor colour, trimmed", true, "\x1b]12;?\x07", "\x1b]12;rgb:f5f5/e0e0/dcdc\x07"},
      {"setting a colour is no query", true, "\x1b]11;rgb:0/0/0\x07\x1b]10;??\x07\x1b]13;?\x07", ""},
      {"OSC without a separator", true, "\x1b]11\x07", ""},
      {"palette: ask 1, set 2, ask 300", true, "\x1b]4;1;?;2;#ff0000;300;?\x07", "\x1b]4;1;rgb:f3f3/8b8b/a8a8\x07"},
      {"palette: cube and greys", true, "\x1b]4;16;?;231;?;232;?;255;?" + kSt,
       "\x1b]4;16;rgb:0000/0000/0000" + kSt + "\x1b]4;231;rgb:ffff/ffff/ffff" + kSt + "\x1b]4;232;rgb:0808/0808/0808" +
           kSt + "\x1b]4;255;rgb:eeee/eeee/eeee" + kSt},
      {"palette: cube levels", true, "\x1b]4;67;?\x07", "\x1b]4;67;rgb:5f5f/8787/afaf\x07"},
      {"palette: entries missing or unreadable", true, "\x1b]4;3;?;4;?;15;?\x07", ""},
      {"palette: index read as a number", true, "\x1b]4;002;?\x07", "\x1b]4;2;rgb:a6a6/e3e3/a1a1\x07"},
      {"palette: unreadable indexes and a lone last part", true, "\x1b]4;x;?;70000;?;-1;?;0;?;1\x07",
       "\x1b]4;0;rgb:4545/4747/5a5a\x07"},
      {"invalid UTF-8 gets no reply", true, "\x1b]4;0;?;\xff;?\x07", ""},
      {"ESC and another byte inside an OSC are dropped", true, "\x1b]11;\x1bx?\x07", "\x1b]11;rgb:1e1e/1e1e/2e2e\x07"},
      {"scheme query answers the scheme", true, "\x1b[?996n", "\x1b[?997;1n"},
  };
}

class ScanTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScanTable, SameReplyWholeAndByteByByte) {
  const Case& c = GetParam();
  for (bool bytewise : {false, true}) {
    // A new slot for each pass, so the bytewise run can't profit from state the whole run left
    // behind.
    auto slot = std::make_shared<ThemeSlot>();
    if (c.with_theme) slot->apply(mocha());
    QueryResponder r(slot);
    EXPECT_EQ(bytewise ? feed_bytewise(r, c.in) : feed_whole(r, c.in), c.reply)
        << c.name << (bytewise ? " (byte by byte)" : " (whole)");
    // The scanner is back in Ground: a following query is answered.
    EXPECT_EQ(feed_whole(r, "\x1b[c"), "\x1b[?62;22c") << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Queries, ScanTable, ::testing::ValuesIn(cases()));

TEST(QueryResponder, QuerySplitAcrossChunksIsAnsweredOnceComplete) {
  QueryResponder r(std::make_shared<ThemeSlot>());
  EXPECT_EQ(feed_whole(r, "out\x1b["), "");
  // The reply is due as soon as the final "c" arrives; " more" is ordinary text again.
  EXPECT_EQ(feed_whole(r, "c more"), "\x1b[?62;22c");
  // A capability request is answered at its ESC, before the "\" arrives.
  EXPECT_EQ(feed_whole(r, "\x1bP+q4d73\x1b"), "\x1bP0+r" + kSt);
  // The late "\" must be swallowed as the rest of the terminator, without a second reply or harm
  // to the query behind it.
  EXPECT_EQ(feed_whole(r, "\\\x1b[5n"), "\x1b[0n");
}

// The responder and the test share the slot, so a theme applied after the responder was made still
// reaches it.
TEST(QueryResponder, ColourRepliesFollowTheThemeHeldAtTheQuery) {
  auto slot = std::make_shared<ThemeSlot>();
  QueryResponder r(slot);
  EXPECT_EQ(feed_whole(r, "\x1b]11;?\x07"), "");
  slot->apply(mocha());
  EXPECT_EQ(feed_whole(r, "\x1b]11;?\x07"), "\x1b]11;rgb:1e1e/1e1e/2e2e\x07");
  TerminalTheme light = mocha();
  // Three digits are doubled, so #fAb reads as ff, aa, bb.
  light.background = "#fAb";
  slot->apply(light);
  // Begun before the change, ended after it: the theme at the end counts.
  EXPECT_EQ(feed_whole(r, "\x1b]11;"), "");
  EXPECT_EQ(feed_whole(r, "?\x07"), "\x1b]11;rgb:ffff/aaaa/bbbb\x07");
  light.background = "#12345";  // kept, but never used for a reply
  slot->apply(light);
  // The unusable background gets no reply, while the foreground query in the same chunk is still
  // answered.
  EXPECT_EQ(feed_whole(r, "\x1b]11;?\x07\x1b]10;?\x07"), "\x1b]10;rgb:cdcd/d6d6/f4f4\x07");
}

TEST(QueryResponder, Mode2031FollowsSetAndReset) {
  struct Step {
    std::string in;
    bool mode;
  };
  // The steps build on each other. 2031 counts anywhere in the list, but 20310, a missing "?" or
  // an empty list changes nothing: the fourth step still shows what the third one set.
  const std::vector<Step> steps = {
      {"\x1b[?1;2031h", true},  {"\x1b[?2031l", false}, {"\x1b[?2031h", true},   {"\x1b[?20310l", true},
      {"\x1b[2031l", true},     {"\x1b[?l", true},      {"\x1b[?25;2031l", false}, {"\x1b[?2031;1h", true},
  };
  for (bool bytewise : {false, true}) {
    auto slot = std::make_shared<ThemeSlot>();
    QueryResponder r(slot);
    for (const auto& s : steps) {
      EXPECT_EQ(bytewise ? feed_bytewise(r, s.in) : feed_whole(r, s.in), "");
      // Leaves out the ESC, so the failure message stays printable.
      EXPECT_EQ(slot->mode_2031(), s.mode) << s.in.substr(1);
    }
  }
}

// The exact buffer limits: an OSC of 512 bytes and a DCS of 64 are answered, one byte more
// abandons them; a CSI is judged on its first 32 parameter bytes.
TEST(QueryResponder, BufferLimits) {
  auto slot = std::make_shared<ThemeSlot>();
  slot->apply(mocha());
  // Builds a body of exactly len bytes that asks a single question, for index 1. For 512, the five
  // starting bytes and 126 fillers of four make 509, and three "x" complete it; for 513, 127
  // fillers fit exactly. The fillers have no "?" and so add no reply.
  auto osc_of = [](size_t len) {
    std::string body = "4;1;?";
    while (body.size() + 4 <= len) body += ";0;s";
    body.append(len - body.size(), 'x');
    return "\x1b]" + body + "\x07";
  };
  // The "+q" counts towards the limit: 2 + 62 = 64.
  const std::string dcs64 = "+q" + std::string(62, 'a');
  struct Limit {
    std::string in;
    std::string reply;
  };
  const std::vector<Limit> limits = {
      {osc_of(512), "\x1b]4;1;rgb:f3f3/8b8b/a8a8\x07"},
      {osc_of(513), ""},
      {"\x1bP" + dcs64 + kSt, "\x1bP0+r" + kSt},
      {"\x1bP" + dcs64 + "a" + kSt, ""},
      {"\x1b[?1;2031" + std::string(30, ';') + "l", ""},
  };
  for (bool bytewise : {false, true}) {
    for (const auto& l : limits) {
      QueryResponder r(slot);
      EXPECT_EQ(bytewise ? feed_bytewise(r, l.in) : feed_whole(r, l.in), l.reply) << l.in.size();
      // An abandoned sequence must still be followed to its end, or this query would be lost.
      EXPECT_EQ(feed_whole(r, "\x1b[5n"), "\x1b[0n");
    }
  }
  // 2031 within the first 32 bytes counts; past them it is cut and does not.
  QueryResponder r(slot);
  feed_whole(r, "\x1b[?1;2031" + std::string(40, ';') + "h");
  EXPECT_TRUE(slot->mode_2031());
  // The 29 separators leave room for only part of 2031 within the 32 bytes, so the reset isn't
  // recognised and the mode set above stays on.
  feed_whole(r, "\x1b[?" + std::string(29, ';') + "2031l");
  EXPECT_TRUE(slot->mode_2031());
}

TEST(QueryResponder, SchemeQueryFollowsTheScheme) {
  auto slot = std::make_shared<ThemeSlot>();
  QueryResponder r(slot);
  EXPECT_EQ(feed_whole(r, "\x1b[?996n"), "");
  TerminalTheme t = mocha();
  t.background = "#ffffff";
  slot->apply(t);
  // White gives 2, where the table's theme with background #1e1e2e gives 1.
  EXPECT_EQ(feed_whole(r, "\x1b[?996n"), "\x1b[?997;2n");
  t.background = "nonsense";  // leaves the scheme as it was
  slot->apply(t);
  EXPECT_EQ(feed_whole(r, "\x1b[?996n"), "\x1b[?997;2n");
}

// Space is trimmed around the colour but not accepted inside it. The row with three accented
// letters has six bytes after the "#", so a length check alone would let it through; the digits
// have to be checked too.
TEST(ParseHexColor, Forms) {
  struct C {
    const char* in;
    std::optional<Color> out;
  };
  const std::vector<C> table = {
      {"#000", Color{0, 0, 0}},
      {"#fFf", Color{255, 255, 255}},
      {"#1e1e2e", Color{0x1e, 0x1e, 0x2e}},
      {"  #ABCDEF\t\n", Color{0xab, 0xcd, 0xef}},
      {"#a1b", Color{0xaa, 0x11, 0xbb}},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"#12", std::nullopt},
      {"#1234", std::nullopt},
      {"#12345", std::nullopt},
      {"#1234567", std::nullopt},
      {"123456", std::nullopt},
      {"#12345g", std::nullopt},
      {"# 12345", std::nullopt},
      {"#\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt},
      {"rgb:ff/ff/ff", std::nullopt},
  };
  for (const auto& c : table) EXPECT_EQ(parse_hex_color(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mirel::pty_host
