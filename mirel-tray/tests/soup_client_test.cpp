// The agent client over the real libsoup layer, against the fake agent on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "agent_client.hpp"
#include "fake_agent.hpp"
#include "fakes.hpp"
#include "glib_scheduler.hpp"
#include "mirel/testing/temp_dir.hpp"
#include "soup_transport.hpp"

namespace mirel::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::spinFor;
using testing::spinUntil;

// The quote must be escaped inside JSON, so the raw token and its form in a frame differ. The log
// search therefore looks for the part before the slash, which reads the same in both.
constexpr const char* kToken = "tok-5e3c7a/\"x";

// Gives each test a token file in a temporary folder and a client wired to the real transport and
// the GLib main loop. The client's callbacks and its log write into the fixture's members, so a
// test spins the loop and then reads those.
class SoupClientTest : public ::testing::Test {
 protected:
  // The file ends in a newline that is no part of the token: the first frame is later compared
  // with authFrame(kToken), which has none.
  void SetUp() override {
    auto token = dir_ / "data" / "stable" / "session.token";
    fs::create_directories(token.parent_path());
    std::ofstream(token) << kToken << "\n";
  }

  // The callbacks hold a bare pointer to the fixture, so a client must not deliver anything after
  // the test has ended; the tests call stop() before they finish. The short backoff and the 500 ms
  // reply timeout keep the failure tests quick.
  std::shared_ptr<AgentClient> makeClient(uint16_t wsPort, uint16_t httpPort,
                                          std::vector<std::chrono::milliseconds> backoff = {200ms}) {
    EndpointInputs inputs{dir_ / "home", dir_ / "data", wsPort, httpPort, 1, 1};
    AgentClientOptions options;
    options.transport = std::make_shared<SoupTransport>();
    options.scheduler = std::make_shared<GlibScheduler>();
    options.log = log_;
    options.resolveEndpoint = [inputs] { return AgentEndpoint::resolve(inputs); };
    options.backoff = std::move(backoff);
    options.authReplyTimeout = 500ms;
    auto client = AgentClient::create(std::move(options));
    client->onNotification = [this](const TrayNotification& n) { events_.push_back(n.id); };
    client->onConnectionChange = [this](ConnectionState s) { states_.push_back(s); };
    return client;
  }

  std::shared_ptr<AgentClient> makeClient(FakeAgent& agent, std::vector<std::chrono::milliseconds> backoff = {200ms}) {
    return makeClient(agent.wsPort(), agent.httpPort(), std::move(backoff));
  }

  bool logHas(const std::string& prefix) {
    for (const auto& line : log_->lines) {
      // Searching backwards from position 0 can match just at the start, so this is a prefix test
      // that does not scan the whole line.
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  void expectNoTokenInLog() {
    for (const auto& line : log_->lines) {
      EXPECT_EQ(line.find("tok-5e3c7a"), std::string::npos) << line;
    }
  }

  static std::vector<int64_t> subscriptionIds(const FakeAgent::Connection& c) {
    std::vector<int64_t> ids;
    // Frame 0 is the authentication and frames 1 to 3 are the subscriptions. With fewer frames the
    // list comes out shorter, and the caller's comparison fails instead of reading past the end.
    for (size_t i = 1; i < c.frames.size() && i < 4; ++i) ids.push_back(Json::parse(c.frames[i])["id"].get<int64_t>());
    return ids;
  }

  testing::TempDir dir_;
  std::shared_ptr<fakes::RecordingLog> log_ = std::make_shared<fakes::RecordingLog>();
  std::vector<std::string> events_;
  std::vector<ConnectionState> states_;
};

TEST_F(SoupClientTest, AuthenticatesSubscribesAndDeliversEventsInOrder) {
  FakeAgent agent;
  auto client = makeClient(agent);
  client->start();
  // Four frames mean the authentication and all three subscriptions have arrived, so the checks
  // below can index them.
  ASSERT_TRUE(spinUntil([&] { return !agent.connections().empty() && agent.connections()[0].frames.size() >= 4; }));
  const auto& c = agent.connections()[0];
  EXPECT_EQ(c.frames[0], authFrame(kToken));
  EXPECT_EQ(c.headers.count("Authorization"), 0u) << "the token travels only in the first frame";
  EXPECT_EQ(subscriptionIds(c), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Json::parse(c.frames[1])["method"], "ui.subscribeNotifications");
  for (int i = 0; i < 5; ++i) {
    agent.push(R"({"method":"ui.notification","params":{"id":"n)" + std::to_string(i) + R"(","title":"T"}})");
  }
  ASSERT_TRUE(spinUntil([&] { return events_.size() == 5; }));
  EXPECT_EQ(events_, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
  EXPECT_EQ(client->connectionState(), ConnectionState::connected());
  client->stop();
  ASSERT_TRUE(spinUntil([&] { return agent.connections()[0].closeCode.has_value(); }));
  EXPECT_EQ(*agent.connections()[0].closeCode, 1001);
  // Longer than the 200 ms backoff, so a client that still reconnected after stop() would show up
  // as a second connection.
  spinFor(300ms);
  EXPECT_EQ(agent.connections().size(), 1u);
  EXPECT_TRUE(log_->lines.empty()) << log_->lines[0];
}

TEST_F(SoupClientTest, AnEventInTheSameWriteAsTheReplyAndABinaryReply) {
  for (auto policy : {FakeAgent::AuthPolicy::okAndEvent, FakeAgent::AuthPolicy::binaryOk}) {
    FakeAgent agent;
    agent.setAuthPolicy(policy);
    agent.setEventWithOk(R"({"method":"ui.notification","params":{"id":"first","title":"T"}})");
    // Both rounds share the fixture's list, and the size check below must count this round's
    // events alone.
    events_.clear();
    auto client = makeClient(agent);
    client->start();
    ASSERT_TRUE(spinUntil([&] { return client->connectionState() == ConnectionState::connected(); }));
    if (policy == FakeAgent::AuthPolicy::okAndEvent) {
      ASSERT_TRUE(spinUntil([&] { return events_.size() == 1; }));
      EXPECT_EQ(events_[0], "first");
    }
    client->stop();
  }
}

TEST_F(SoupClientTest, SixteenMebibytesPassOneMoreByteReconnects) {
  FakeAgent agent;
  auto client = makeClient(agent);
  client->start();
  ASSERT_TRUE(spinUntil([&] { return agent.authenticated() == 1 && agent.connections()[0].frames.size() >= 4; }));
  std::string prefix = R"({"method":"ui.notification","params":{"id":"big","title":")";
  std::string suffix = R"("}})";
  // The filler is what remains of 16 * 1024 * 1024 = 16777216 bytes once the prefix and suffix are
  // counted, so the whole message, not the title, sits exactly on the limit.
  std::string big = prefix + std::string(16777216 - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(big.size(), 16777216u);
  agent.push(big);
  ASSERT_TRUE(spinUntil([&] { return events_.size() == 1; }, 30s));
  // A trailing space leaves the JSON valid, so the size alone can be the reason this message ends
  // the connection.
  agent.push(big + " ");
  ASSERT_TRUE(spinUntil([&] { return logHas("read loop error: "); }, 30s));
  ASSERT_TRUE(spinUntil([&] { return agent.connections().size() == 2 && agent.authenticated() == 2; }));
  client->stop();
}

TEST_F(SoupClientTest, RejectionsCloseWithGoingAwayAndBackOff) {
  FakeAgent agent;
  agent.setAuthPolicy(FakeAgent::AuthPolicy::rejected);
  auto client = makeClient(agent, {150ms, 300ms, 600ms});
  auto started = std::chrono::steady_clock::now();
  client->start();
  // Holds the time at which each connection was noticed. The gaps must follow the backoff list in
  // order, 150, 300 and 600 ms, which also shows that a rejected connection does not put the
  // client back at the first step.
  std::vector<std::chrono::milliseconds> seen;
  for (size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(spinUntil([&] { return agent.connections().size() >= n; }));
    seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  }
  // One connection per step, each at least its wait after the previous one.
  EXPECT_GE((seen[1] - seen[0]).count(), 150);
  EXPECT_GE((seen[2] - seen[1]).count(), 300);
  EXPECT_GE((seen[3] - seen[2]).count(), 600);
  // The fourth connection is counted before its rejection has been read, so its log line has to be
  // waited for separately.
  ASSERT_TRUE(spinUntil([&] { return log_->lines.size() >= 4; }));
  client->stop();
  // A close code is there once the closing handshake has reached the agent. Waiting for all of
  // them lets the loop below read each optional.
  ASSERT_TRUE(spinUntil([&] {
    for (const auto& c : agent.connections()) {
      if (!c.closeCode) return false;
    }
    return true;
  }));
  for (const auto& c : agent.connections()) EXPECT_EQ(*c.closeCode, 1001);
  EXPECT_EQ(log_->lines[0], R"(auth rejected: {"auth":"denied"})");
}

TEST_F(SoupClientTest, SilentAgentTimesOutAndSpacedReplyIsRejected) {
  {
    FakeAgent agent;
    agent.setAuthPolicy(FakeAgent::AuthPolicy::silent);
    auto client = makeClient(agent);
    client->start();
    ASSERT_TRUE(spinUntil([&] { return logHas("auth read failed: timed out"); }));
    client->stop();
  }
  {
    FakeAgent agent;
    agent.setAuthPolicy(FakeAgent::AuthPolicy::spaced);
    auto client = makeClient(agent);
    client->start();
    // The reply is judged by its text: with a space after the colon it is the same JSON value, yet
    // it is refused.
    ASSERT_TRUE(spinUntil([&] { return logHas(R"(auth rejected: {"auth": "ok"})"); }));
    client->stop();
  }
}

TEST_F(SoupClientTest, CallsShareTheCounterAndADropResubscribes) {
  FakeAgent agent;
  auto client = makeClient(agent);
  client->start();
  ASSERT_TRUE(spinUntil([&] { return agent.authenticated() == 1 && agent.connections()[0].frames.size() >= 4; }));
  // The subscriptions have used ids 1 to 3, so this call gets 4, and the subscriptions after the
  // drop carry on with 5, 6 and 7. The wait above for four frames makes sure the first three ids
  // are taken before the call.
  client->callRPC("ui.ackNotification", Json{{"id", "alpha"}, {"action", "open"}});
  ASSERT_TRUE(spinUntil([&] { return agent.posts().size() == 1; }));
  const auto& post = agent.posts()[0];
  EXPECT_EQ(post.path, "/api/rpc");
  EXPECT_EQ(post.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(post.headers.at("Authorization"), std::string("Bearer ") + kToken);
  // Both sides are parsed so that key order and spacing do not matter.
  EXPECT_EQ(Json::parse(post.body),
            Json::parse(R"({"jsonrpc":"2.0","id":4,"method":"ui.ackNotification","params":{"id":"alpha","action":"open"}})"));
  // Even a normal close code, 1000, counts as a lost connection when the agent sends it: the
  // client logs it and connects again.
  agent.drop(1000);
  ASSERT_TRUE(spinUntil([&] { return agent.connections().size() == 2 && agent.connections()[1].frames.size() >= 4; }));
  EXPECT_EQ(subscriptionIds(agent.connections()[1]), (std::vector<int64_t>{5, 6, 7}));
  EXPECT_TRUE(logHas("read loop error: "));
  client->stop();
}

TEST_F(SoupClientTest, HttpErrorsAreLoggedRedirectsNotFollowed) {
  FakeAgent agent;
  auto client = makeClient(agent);
  agent.setHttpReply(401, std::string("bad token ") + kToken);
  // The client has not been started yet, so a call goes out over HTTP without the WebSocket being
  // connected.
  client->callRPC("ui.ackNotification", Json{{"id", "x"}});
  ASSERT_TRUE(spinUntil([&] { return !log_->lines.empty(); }));
  EXPECT_EQ(log_->lines[0], "callRPC(ui.ackNotification) HTTP 401: bad token <redacted>");
  // The redirect points back at this same agent, so following it would show as a third post. The
  // two expected are the 401 call and this one, and the log stays at one line because the 307 adds
  // none.
  agent.setHttpReply(307, "", {{"Location", "http://127.0.0.1:" + std::to_string(agent.httpPort()) + "/api/rpc"}});
  client->callRPC("ui.ackNotification", Json{{"id", "y"}});
  spinFor(500ms);
  EXPECT_EQ(agent.posts().size(), 2u);
  EXPECT_EQ(log_->lines.size(), 1u);
  agent.setAuthPolicy(FakeAgent::AuthPolicy::echo);
  client->start();
  ASSERT_TRUE(spinUntil([&] { return logHas("auth rejected: "); }));
  client->stop();
  expectNoTokenInLog();
}

// A TCP listener owned by another user, counting the bytes it receives.
class ForeignListener {
 public:
  // Forks a child that drops to uid and gid 65534, listens on a port of the system's choosing and
  // reports through two pipes: the port once, then a byte total each time a connection ends. A
  // failure on the way leaves port() at 0, which the caller must check.
  explicit ForeignListener(bool ipv6) {
    int ready[2], counted[2];
    if (pipe(ready) != 0 || pipe(counted) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The group goes first, because a process that has given up root's uid may no longer change
      // its gid.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
      int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_storage address{};
      socklen_t length;
      if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        length = sizeof(sockaddr_in6);
      } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
      }
      // The zeroed address asks for port 0, so the system picks a free one and getsockname() below
      // finds out which.
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0) _exit(1);
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      uint16_t port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
      // Sent after listen(), so a connection made as soon as the parent knows the port is queued
      // and not refused.
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      // Runs on over all connections and is not reset between them, so a later report of 0 covers
      // the earlier ones as well.
      uint64_t total = 0;
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0) total += static_cast<uint64_t>(n);
        close(c);
        if (write(counted[1], &total, sizeof total) < 0) _exit(1);
      }
    }
    // The parent must give up its copies of the write ends: if the child exits early, the read
    // below then sees the end of the pipe and sets the port to 0, where it would otherwise wait
    // forever.
    close(ready[1]);
    close(counted[1]);
    counted_ = counted[0];
    if (read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(ready[0]);
  }
  ~ForeignListener() {
    // When a pipe or the fork failed pid_ is still -1, and kill(-1) would signal every process the
    // test may signal. The child's loop has no end of its own, so it is killed and then reaped.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(counted_);
  }
  uint16_t port() const { return port_; }

  // The byte counts of the connections it has seen end so far.
  std::vector<uint64_t> endedConnections() {
    std::vector<uint64_t> counts;
    pollfd p{counted_, POLLIN, 0};
    // A zero timeout makes this a look without waiting: it drains the totals already in the pipe
    // and returns, leaving the caller's spin loop to ask again.
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      uint64_t total = 0;
      if (read(counted_, &total, sizeof total) != sizeof total) break;
      counts.push_back(total);
    }
    return counts;
  }

 private:
  pid_t pid_ = -1;
  int counted_ = -1;
  uint16_t port_ = 0;
};

TEST_F(SoupClientTest, AListenerOfAnotherUserGetsNoByte) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "dual-stack IPv6 listener" : "IPv4 listener");
    log_->lines.clear();
    ForeignListener listener(ipv6);
    ASSERT_NE(listener.port(), 0);
    // One port serves as both the WebSocket and the HTTP port, so the two paths of the client meet
    // the same foreign listener.
    auto client = makeClient(listener.port(), listener.port(), {100ms});
    client->start();
    std::string refusal = "127.0.0.1:" + std::to_string(listener.port()) + " is served by uid 65534 (expected 0)";
    ASSERT_TRUE(spinUntil([&] { return log_->lines.size() >= 2; })) << (log_->lines.empty() ? "" : log_->lines[0]);
    EXPECT_EQ(log_->lines[0], "auth send failed: " + refusal);
    EXPECT_EQ(log_->lines[1], "auth send failed: " + refusal) << "the refusal repeats with the backoff";
    client->callRPC("ui.ackNotification", Json{{"id", "x"}});
    ASSERT_TRUE(spinUntil([&] { return logHas("callRPC(ui.ackNotification) network error: "); }));
    EXPECT_TRUE(logHas("callRPC(ui.ackNotification) network error: " + refusal));
    client->stop();
    spinFor(200ms);
    expectNoTokenInLog();
    // Every connection the client made was refused before anything was written on it. The
    // listener reports a running total as each connection ends.
    std::vector<uint64_t> ended;
    // Three connections are certain by now: two refused authentications and one refused call.
    ASSERT_TRUE(spinUntil([&] {
      auto more = listener.endedConnections();
      ended.insert(ended.end(), more.begin(), more.end());
      return ended.size() >= 3;
    }));
    // The totals only grow, so a last value of 0 means no connection carried a byte.
    EXPECT_EQ(ended.back(), 0u);
  }
}

}  // namespace
}  // namespace mirel::tray
