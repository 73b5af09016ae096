// Registration end to end: the real host, started with MIREL_PTY_REGISTRATION_SOCKET,
// announces itself to a fake agent after the first same-user connection.
#include <nlohmann/json.hpp>

#include "fake_agent.hpp"
#include "host_fixture.hpp"

namespace mirel::pty_host::test {
namespace {

HostOptions with_agent(const std::string& socket) {
  HostOptions o;
  o.env["MIREL_PTY_REGISTRATION_SOCKET"] = socket;
  return o;
}

// The register line the host must send, from what it published about itself.
std::string expected_register_line(HostRun& h) {
  auto meta = nlohmann::json::parse(mirel::testing::read_file(h.metadata));
  nlohmann::ordered_json j;
  j["type"] = "register";
  j["terminal_id"] = "t1";
  j["host_instance_id"] = meta["host_instance_id"];
  j["workspace_id"] = "w1";
  j["pid"] = h.proc->pid();
  j["shell"] = "/bin/bash";  // the shell alone, without its arguments
  j["cwd"] = h.dir().string();
  j["cols"] = 80;
  j["rows"] = 24;
  j["scrollback_kb"] = 256;
  j["version"] = "0.3.317";
  j["pipe_name"] = h.socket.string();
  j["wire_protocol_version"] = 1;
  return j.dump();
}

// The first same-user connection starts registration even when its handshake fails; the
// register line comes about 2 s later, and heartbeats follow every 30 s.
TEST(HostRegistration, RegistersAfterAFailedFirstAttachThenSendsHeartbeats) {
  TempDir agent_dir;
  const std::string path = (agent_dir.path() / "agent.sock").string();
  FakeAgent agent(path, [](AgentConnection& c) {
    if (!c.read_line() || !c.write(R"({"type":"registered","terminal_id":"t1"})" "\n")) return;
    while (c.read_line()) c.write(R"({"type":"ack"})" "\n");
  });
  ASSERT_TRUE(agent.listening());
  HostRun h(with_agent(path));
  ASSERT_TRUE(h.ready());

  // Closed before the host greets it, so the host's handshake fails on the first write.
  const auto attached = Clock::now();
  {
    ProtocolClient gone;
    ASSERT_TRUE(gone.connect(h.socket));
  }
  EXPECT_TRUE(h.proc->wait_for_stderr("mirel-pty-host: client 1 disconnected mid-handshake", 15s));
  ASSERT_TRUE(agent.wait_lines(1, 30s));
  auto seen = agent.seen();
  EXPECT_GE(seen.connections[0] - attached, 1900ms);
  EXPECT_EQ(seen.lines[0], expected_register_line(h));
  EXPECT_EQ(seen.peer_pids[0], h.proc->pid());
  EXPECT_TRUE(h.proc->wait_for_stderr("mirel-pty-host: connected to agent registration endpoint"));
  EXPECT_TRUE(h.proc->wait_for_stderr("mirel-pty-host: registered with agent (terminal_id=t1)"));

  // The first heartbeat, 30 s after registering.
  ASSERT_TRUE(agent.wait_lines(2, 60s));
  seen = agent.seen();
  EXPECT_EQ(seen.lines[1], R"({"type":"heartbeat"})");
  EXPECT_EQ(seen.connections.size(), 1u);
}

TEST(HostRegistration, RejectionIsFinalAndTheTerminalKeepsWorking) {
  TempDir agent_dir;
  const std::string path = (agent_dir.path() / "agent.sock").string();
  FakeAgent agent(path, [](AgentConnection& c) {
    if (c.read_line()) c.write(R"({"type":"rejected","reason":"duplicate","message":"terminal t1 is known"})" "\n");
  });
  HostRun h(with_agent(path));
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  EXPECT_TRUE(
      h.proc->wait_for_stderr("mirel-pty-host: agent rejected registration (reason=duplicate): terminal t1 is known", 30s));
  EXPECT_TRUE(h.proc->wait_for_stderr(
      "mirel-pty-host: shell + PTY remain functional, but the agent will not surface this terminal until it is "
      "restarted."));
  EXPECT_TRUE(HostRun::run_command(c, "echo still-$((6*7))", "still-42"));
  std::this_thread::sleep_for(3s);  // several backoff periods: no second attempt
  EXPECT_EQ(agent.seen().connections.size(), 1u);
}

// A registration socket served by another user is never sent the register line.
TEST(HostRegistration, ListenerOfAnotherUserIsRefusedWithBackoff) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  TempDir agent_dir;
  ForeignListener foreign(agent_dir.path(), "agent.sock");
  ASSERT_TRUE(foreign.started());
  HostRun h(with_agent(foreign.path()));
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  const std::string refused = "mirel-pty-host: registration connect failed: " + foreign.path() +
                              " is served by uid 65534 (expected " + std::to_string(::getuid()) + ")";
  ASSERT_TRUE(h.proc->wait_for_stderr(refused, 30s));
  // Retried after the backoff (its timing is shown by the unit tests).
  auto deadline = Clock::now() + 30s;
  size_t refusals = 0;
  while (Clock::now() < deadline) {
    refusals = 0;
    for (const auto& l : h.proc->stderr_lines()) refusals += l == refused;
    if (refusals >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(refusals, 2u);
  const std::string reported = foreign.reported(500ms);
  EXPECT_GE(reported.size(), 2u);
  EXPECT_EQ(reported.find_first_not_of('C'), std::string::npos) << "the listener received: " << reported;
  EXPECT_FALSE(h.proc->stderr_contains("connected to agent registration endpoint"));
}

}  // namespace
}  // namespace mirel::pty_host::test
