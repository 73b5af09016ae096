/*
 * Checks how the endpoint is chosen from the files on disk and how its token is read, with real
 * files in a temporary folder. Resolving looks for session.token under the data folder first and
 * then in the workspaces under home, and falls back to the installed agent when there is none.
 * Reading is a separate, later step: it tries owner-ui.token beside the chosen file, then
 * session.token, and goes to disk on every call.
 */
#include "agent_endpoint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "mirel/testing/temp_dir.hpp"

namespace mirel::tray {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Opening the stream truncates an existing file, so a second write replaces the content.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Fixture {
  TempDir dir;
  EndpointInputs inputs() const { return EndpointInputs{dir / "home", dir / "data", 13369, 13370, 13380, 13381}; }
  fs::path stable() const { return dir / "data" / "stable" / "session.token"; }
  // The index must be 0 to 2; it is not checked.
  fs::path workspace(int i) const {
    static const char* names[] = {"Documents/Programming/Mirel/Orvanta", "Documents/Mirel/Orvanta", "Mirel/Orvanta"};
    return dir / "home" / names[i] / ".dev-data" / "session.token";
  }
};

TEST(AgentEndpoint, ResolveTable) {
  {
    Fixture f;  // none: the installed agent, token missing
    auto e = AgentEndpoint::resolve(f.inputs());
    EXPECT_EQ(e, (AgentEndpoint{"http://127.0.0.1:13370", "ws://127.0.0.1:13369", f.stable(), "stable"}));
  }
  {
    Fixture f;  // stable only
    write(f.stable(), "t");
    EXPECT_EQ(AgentEndpoint::resolve(f.inputs()).label, "stable");
  }
  {
    Fixture f;  // both: the installed agent wins
    write(f.stable(), "t");
    write(f.workspace(0), "d");
    EXPECT_EQ(AgentEndpoint::resolve(f.inputs()).label, "stable");
  }
  {
    Fixture f;  // only the second workspace
    write(f.workspace(1), "d");
    auto e = AgentEndpoint::resolve(f.inputs());
    // The workspace choice brings its own pair of ports, 13381 for HTTP and 13380 for WebSocket,
    // and the label "dev".
    EXPECT_EQ(e, (AgentEndpoint{"http://127.0.0.1:13381", "ws://127.0.0.1:13380", f.workspace(1), "dev"}));
  }
  {
    Fixture f;  // a folder named session.token exists: it chooses, reading then finds no token
    fs::create_directories(f.stable());
    write(f.workspace(2), "d");
    auto e = AgentEndpoint::resolve(f.inputs());
    EXPECT_EQ(e.label, "stable");
    EXPECT_FALSE(e.readToken());
  }
}

TEST(AgentEndpoint, ReadTokenTable) {
  Fixture f;
  // Resolved before there is any file: the endpoint holds only the path, so one object serves all
  // the cases.
  auto endpoint = AgentEndpoint::resolve(f.inputs());
  auto owner = f.stable().parent_path() / "owner-ui.token";
  struct Case {
    const char* name;
    std::optional<std::string> ownerUi;
    std::optional<std::string> session;
    std::optional<std::string> expected;
  };
  // A bad owner-ui token falls through to the session token instead of ending the search. The
  // literal "a\x01" "b" is split because \x01b would read as one hex escape. The two size cases
  // place the limit somewhere from 64 KiB to below 1 MiB.
  const std::vector<Case> cases = {
      {"neither", {}, {}, {}},
      {"session alone, trailing line feed", {}, "abc\n", "abc"},
      {"owner-ui first", "own", "abc", "own"},
      {"owner-ui blank", " \t\r\n", "abc", "abc"},
      {"white space both ends", {}, "\n  tok en \r\n", "tok en"},
      {"invalid UTF-8 counts as empty", "\xff\xfe", "abc", "abc"},
      {"a control character inside counts as none", "a\x01" "b", "abc", "abc"},
      {"only bad tokens", "a\x1b[31m", "\xc0\x80", {}},
      {"1 MiB is too large", std::string(1 << 20, 'a'), "abc", "abc"},
      {"64 KiB is fine", {}, std::string(64 * 1024, 'z'), std::string(64 * 1024, 'z')},
      {"UTF-8 kept", {}, "t\xc3\xa9st", "t\xc3\xa9st"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder so that an owner-ui.token from the case before can't answer for this one.
    fs::remove_all(f.stable().parent_path());
    fs::create_directories(f.stable().parent_path());
    if (c.ownerUi) write(owner, *c.ownerUi);
    if (c.session) write(f.stable(), *c.session);
    EXPECT_EQ(endpoint.readToken(), c.expected);
  }
}

TEST(AgentEndpoint, FifoNeverBlocksAndRewritesTakeEffect) {
  Fixture f;
  auto endpoint = AgentEndpoint::resolve(f.inputs());
  fs::create_directories(f.stable().parent_path());
  // A plain blocking open of a FIFO with no writer would hang the test here. The read must pass
  // over it and take session.token.
  ASSERT_EQ(mkfifo((f.stable().parent_path() / "owner-ui.token").c_str(), 0600), 0);
  write(f.stable(), "first");
  EXPECT_EQ(endpoint.readToken(), "first");
  write(f.stable(), "second\n");
  // The same endpoint object sees the new content, so the token is not cached.
  EXPECT_EQ(endpoint.readToken(), "second");
}

}  // namespace
}  // namespace mirel::tray
