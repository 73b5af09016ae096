/*
 * Pins exact output: the frame header and exit message byte by byte, and the session info JSON
 * with its key order, both compact and pretty.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol.hpp"

using namespace mirel::pty_host;

namespace {
std::string str(const EncodedFrame& f) { return std::string(f->begin(), f->end()); }
}  // namespace

TEST(Protocol, FramesAreTypeLengthPayload) {
  // The explicit length is needed because the expected bytes contain zeros, at which a plain
  // literal would end.
  EXPECT_EQ(str(encode_frame(FrameType::ScrollbackReplay, {})), std::string("\x02\0\0\0\0", 5));
  EXPECT_EQ(str(exited_message(3)), std::string("\x05\x04\0\0\0\x03\0\0\0", 9));
  // The exit code is a signed 32-bit little-endian number, so -1 is four 0xff bytes.
  EXPECT_EQ(str(exited_message(-1)), std::string("\x05\x04\0\0\0\xff\xff\xff\xff", 9));
  // 70000 is 0x11170, sent as 70 11 01 00. The length leaves out the five header bytes, hence
  // 70005 in total.
  std::string big(70000, 'x');
  auto f = str(encode_frame(FrameType::TerminalData,
                            {reinterpret_cast<const uint8_t*>(big.data()), big.size()}));
  EXPECT_EQ(f.substr(0, 5), std::string("\x03\x70\x11\x01\x00", 5));
  EXPECT_EQ(f.size(), 70005u);
}

TEST(Protocol, SessionInfoKeysInOrderCompactAndPretty) {
  SessionInfoPayload info;
  info.terminal_id = "t1";
  info.workspace_id = "w";
  info.pid = 42;
  info.shell = "/bin/zsh -i";
  info.cols = 120;
  info.rows = 40;
  // 0xff is never valid in UTF-8; the JSON carries the replacement character, ef bf bd, in its
  // place.
  info.cwd = "/tmp/x\xff";
  info.started_at = "2026-12-15T01:18:07.123+00:00";
  info.host_instance_id = "6f1c0e5e-6e9f-4a55-8d7b-1c2d3e4f5a6b";
  EXPECT_EQ(session_info_json(info),
            "{\"terminal_id\":\"t1\",\"workspace_id\":\"w\",\"pid\":42,\"shell\":\"/bin/zsh -i\",\"cols\":120,"
            "\"rows\":40,\"cwd\":\"/tmp/x\xef\xbf\xbd\",\"version\":\"0.3.317\",\"started_at\":\"2026-12-15T01:18:07.123+"
            "00:00\",\"host_instance_id\":\"6f1c0e5e-6e9f-4a55-8d7b-1c2d3e4f5a6b\",\"caps\":[\"set-theme\","
            "\"secret-masks\"],\"has_theme\":false}");
  std::string pretty = session_info_json_pretty(info);
  // These 24 characters run up to the comma after the first entry.
  EXPECT_EQ(pretty.substr(0, 24), "{\n  \"terminal_id\": \"t1\",");
  EXPECT_NE(pretty.find("\"caps\": [\n    \"set-theme\",\n    \"secret-masks\"\n  ],"), std::string::npos);
  EXPECT_EQ(pretty.back(), '}');
}
