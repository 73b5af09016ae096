/*
 * Drives the agent client without a network or a real clock: the fixture builds it on a
 * hand-answered transport, a manual scheduler and a log that keeps its lines. A test writes a
 * token file, starts the client, answers its sends and receives in the order the client waits for
 * them, and moves the clock to fire timers. Reports to the app go through the scheduler, so
 * states_ and events_ fill when due work runs, while sent frames and log lines can be read at
 * once. The wire tests need no client and call the frame and log helpers directly.
 */
#include "agent_client.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes.hpp"
#include "mirel/testing/temp_dir.hpp"

namespace mirel::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeTask;
using Kind = ConnectionState::Kind;

// The doubles are shared with the client, so a test can still drive and inspect them after client_
// is stopped or reset.
class AgentClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ports are WebSocket then HTTP for the installed agent (13369, 13370), then the same pair
    // for a workspace agent (13380, 13381).
    inputs_ = EndpointInputs{dir_ / "home", dir_ / "data", 13369, 13370, 13380, 13381};
    makeClient();
  }

  void makeClient() {
    AgentClientOptions options;
    options.transport = transport_;
    options.scheduler = scheduler_;
    options.log = log_;
    // Resolves at each call instead of once here, so files a test writes after the client exists
    // still count.
    options.resolveEndpoint = [this] { return AgentEndpoint::resolve(inputs_); };
    client_ = AgentClient::create(std::move(options));
    client_->onConnectionChange = [this](ConnectionState s) { states_.push_back(s); };
    client_->onNotification = [this](const TrayNotification& n) { events_.push_back("notification " + n.id); };
    client_->onApproval = [this](const TrayApproval& a) { events_.push_back("approval " + a.id); };
    client_->onVoiceState = [this](const TrayVoiceState& v) {
      events_.push_back(std::string("voice ") + voiceStateText(v.state));
    };
  }

  // Writes where the stable endpoint looks. It may run after start(), to let a waiting client
  // connect on a later attempt.
  void writeToken(const std::string& token) {
    auto path = dir_ / "data" / "stable" / "session.token";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << token;
  }

  std::shared_ptr<FakeTask> lastTask() { return transport_->tasks.back(); }

  // Starts (or lets a reconnect run) and completes authentication on the newest task.
  std::shared_ptr<FakeTask> authenticate() {
    // The order matters: the auth send completes first, then the reply makes the client queue its
    // subscriptions, whose sends are completed next. The final runDue hands the queued state
    // reports to the app. A task must already be open, because lastTask() takes the back of the
    // list unchecked.
    auto task = lastTask();
    task->completeSend();
    task->deliver(R"({"auth":"ok"})");
    task->completeAllSends();
    scheduler_->runDue();
    return task;
  }

  std::vector<int64_t> subscriptionIds(const FakeTask& task) {
    std::vector<int64_t> ids;
    // Index 0 is the auth frame, which carries no id.
    for (size_t i = 1; i < task.sent.size(); ++i) ids.push_back(Json::parse(task.sent[i])["id"].get<int64_t>());
    return ids;
  }

  testing::TempDir dir_;
  EndpointInputs inputs_;
  std::shared_ptr<fakes::ManualScheduler> scheduler_ = std::make_shared<fakes::ManualScheduler>();
  std::shared_ptr<fakes::FakeTransport> transport_ = std::make_shared<fakes::FakeTransport>();
  std::shared_ptr<fakes::RecordingLog> log_ = std::make_shared<fakes::RecordingLog>();
  std::shared_ptr<AgentClient> client_;
  std::vector<ConnectionState> states_;
  std::vector<std::string> events_;
};

TEST(AgentWire, AuthFrameBytes) {
  EXPECT_EQ(authFrame("abc"), R"({"auth":"abc","streams":false})");
  // The quote and the backslash are escaped, while the slash and the two UTF-8 bytes of é pass
  // unchanged.
  EXPECT_EQ(authFrame("a\"b\\c/d\xc3\xa9"), "{\"auth\":\"a\\\"b\\\\c/d\xc3\xa9\",\"streams\":false}");
}

TEST(AgentWire, LogSafeRedactsCutsAndEscapes) {
  // The token contains a quote, so the text holds it once JSON-escaped and once raw. Both forms
  // must go; replacing the raw one alone would leave the escaped one readable.
  EXPECT_EQ(logSafe(R"(bad {"auth":"s3cr\"t"} s3cr"t)", "s3cr\"t"), R"(bad {"auth":"<redacted>"} <redacted>)");
  // The escape character and the line feed become visible text, so the result stays on one log
  // line.
  EXPECT_EQ(logSafe("a\x1b[31m\nb", ""), "a\\x1b[31m\\nb");
  std::string longText(510, 'x');
  longText += "\xc3\xa9\xc3\xa9";  // the cut at 512 would split the second é
  // 510 bytes plus one two-byte é make 512, which are kept; the rest gives way to the ellipsis.
  // The next check shows that exactly 512 bytes stay uncut.
  EXPECT_EQ(logSafe(longText, ""), std::string(510, 'x') + "\xc3\xa9…");
  EXPECT_EQ(logSafe(std::string(512, 'y'), ""), std::string(512, 'y'));
}

TEST_F(AgentClientTest, SubscriptionsAndCallsShareOneCounter) {
  writeToken("tok\n");
  client_->start();
  ASSERT_EQ(transport_->tasks.size(), 1u);
  EXPECT_EQ(lastTask()->url, "ws://127.0.0.1:13369");
  // 16 MiB, that is 16 × 1024 × 1024 bytes.
  EXPECT_EQ(transport_->maxMessage, 16777216u);
  EXPECT_EQ(lastTask()->sent[0], R"({"auth":"tok","streams":false})");
  auto first = authenticate();
  // One auth frame and three subscriptions.
  ASSERT_EQ(first->sent.size(), 4u);
  EXPECT_EQ(subscriptionIds(*first), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Json::parse(first->sent[1]),
            Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"ui.subscribeNotifications","params":{}})"));
  EXPECT_EQ(Json::parse(first->sent[2])["method"], "ui.subscribeApprovals");
  EXPECT_EQ(Json::parse(first->sent[3])["method"], "ui.subscribeVoiceState");

  // Goes over HTTP, yet takes id 4, the next after the WebSocket subscriptions 1 to 3.
  client_->callRPC("ui.ackNotification", Json{{"id", "alpha"}});
  ASSERT_EQ(transport_->posts.size(), 1u);
  const auto& post = transport_->posts[0];
  EXPECT_EQ(post.url, "http://127.0.0.1:13370/api/rpc");
  EXPECT_EQ(post.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                           {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(post.timeout, 60s);
  EXPECT_EQ(Json::parse(post.body),
            Json::parse(R"({"jsonrpc":"2.0","id":4,"method":"ui.ackNotification","params":{"id":"alpha"}})"));

  first->fail("connection lost");
  // The client closes the task itself even though the receive has failed; 1001 is the WebSocket
  // code for going away.
  EXPECT_EQ(first->cancelCodes, std::vector<int>{1001});
  scheduler_->advance(1s);
  ASSERT_EQ(transport_->tasks.size(), 2u);
  auto second = authenticate();
  // A new connection does not restart the counter: 1 to 3, then 4 for the call, then 5 to 7.
  EXPECT_EQ(subscriptionIds(*second), (std::vector<int64_t>{5, 6, 7}));
}

TEST_F(AgentClientTest, NoTokenUsesNoIdAndBacksOff) {
  client_->callRPC("ui.ackNotification");
  EXPECT_EQ(log_->lines, std::vector<std::string>{"callRPC(ui.ackNotification): no token, skipping"});
  // A skipped call must not use up an id, or the first subscription would no longer be number 1.
  EXPECT_EQ(client_->rpcSeq(), 0);

  client_->start();
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 7; ++i) {
    // Clears the zero-delay state reports first; otherwise nextDelay() would give their 0 ms
    // instead of the reconnect wait.
    scheduler_->runDue();
    waits.push_back(*scheduler_->nextDelay());
    scheduler_->advance(waits.back());
  }
  // The wait doubles from 1 s; the sixth would be 32 s and is capped at 30 s.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_TRUE(transport_->tasks.empty());
  const std::string line = "connect: no token at " + (dir_ / "data" / "stable" / "session.token").string() + ", retrying";
  EXPECT_EQ(log_->lines.back(), line);
  // One line from the skipped call, one from start() and one from each of the seven retries. The
  // eight failed attempts also give reconnecting(8) below.
  EXPECT_EQ(log_->lines.size(), 9u);
  EXPECT_EQ(client_->connectionState(), ConnectionState::reconnecting(8));

  // The agent writes its token: the next attempt connects, and success resets the backoff.
  writeToken("tok");
  scheduler_->advance(*scheduler_->nextDelay());
  auto task = authenticate();
  EXPECT_EQ(client_->reconnectAttempt(), 0);
  EXPECT_EQ(client_->connectionState(), ConnectionState::connected());
  task->fail("gone");
  scheduler_->runDue();
  // Back to 1 s, where a backoff that was not reset would have waited 30 s again.
  EXPECT_EQ(*scheduler_->nextDelay(), 1s);
}

TEST_F(AgentClientTest, ReplyTestTable) {
  struct Case {
    std::string reply;
    WebSocketMessage::Kind kind;
    bool accepted;
  };
  // The test is a plain search for the exact bytes "auth":"ok", so text around them does no harm
  // but a space or capitals do. Binary replies count when they are valid UTF-8, and the kind
  // "other" never does.
  const std::vector<Case> cases = {
      {R"({"auth":"ok","user":"x"})", WebSocketMessage::Kind::text, true},
      {R"(xx"auth":"ok"yy)", WebSocketMessage::Kind::text, true},
      {R"({"auth": "ok"})", WebSocketMessage::Kind::text, false},
      {R"({"auth":"OK"})", WebSocketMessage::Kind::text, false},
      {R"({"auth":"ok"})", WebSocketMessage::Kind::binary, true},
      {"{\"auth\":\"ok\"}\xff", WebSocketMessage::Kind::binary, false},
      {R"({"auth":"ok"})", WebSocketMessage::Kind::other, false},
  };
  writeToken("tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    log_->lines.clear();
    // Opens a new task at once, so each case starts fresh without waiting out the backoff of a
    // rejected one.
    client_->refreshEndpoint();
    auto task = lastTask();
    task->completeSend();
    task->deliver(c.reply, c.kind);
    if (c.accepted) {
      EXPECT_EQ(client_->connectionState(), ConnectionState::connected());
      EXPECT_TRUE(log_->lines.empty());
    } else {
      // Only a text reply is quoted in the log; for the other kinds the line ends after the colon.
      std::string shown = c.kind == WebSocketMessage::Kind::text ? c.reply : "";
      EXPECT_EQ(log_->lines, std::vector<std::string>{"auth rejected: " + shown});
      EXPECT_EQ(task->cancelCodes, std::vector<int>{1001});
      EXPECT_EQ(client_->connectionState().kind, Kind::reconnecting);
    }
  }
}

TEST_F(AgentClientTest, DispatchTableInOrder) {
  writeToken("tok");
  client_->start();
  auto task = authenticate();
  // Each event kind has three method names, and its fields may sit in params directly or one level
  // down, as under "notification", "payload" or "voice". The last eight messages must be dropped
  // silently: unknown or differently cased method, an RPC result, a top-level array, bad JSON, and
  // params or method missing or of the wrong type.
  const std::vector<std::string> messages = {
      R"({"method":"ui.notification","params":{"id":"n1","title":"T"}})",
      R"({"method":"ui.notifications","params":{"notification":{"id":"n2","title":"T"}}})",
      R"({"method":"ui.subscribeNotifications","params":{"id":"n3","title":"T"}})",
      R"({"method":"ui.approval","params":{"id":"a1","tool":"t","summary":"s"}})",
      R"({"method":"ui.approvals","params":{"payload":{"id":"a2","tool":"t","summary":"s"}}})",
      R"({"method":"ui.subscribeApprovals","params":{"id":"a3","tool":"t","summary":"s"}})",
      R"({"method":"ui.voiceState","params":{"state":"listening"}})",
      R"({"method":"ui.voice","params":{"voice":{"state":"speaking"}}})",
      R"({"method":"ui.subscribeVoiceState","params":{"state":"idle"}})",
      R"({"method":"ui.other","params":{"id":"n9","title":"T"}})",
      R"({"jsonrpc":"2.0","id":1,"result":{}})",
      R"([{"method":"ui.notification"}])",
      R"(not json)",
      R"({"method":"ui.notification","params":[{"id":"n10","title":"T"}]})",
      R"({"method":"ui.notification"})",
      R"({"method":7,"params":{"id":"n11","title":"T"}})",
      R"({"method":"UI.NOTIFICATION","params":{"id":"n12","title":"T"}})",
  };
  // Each delivery uses up one receive, so this loop works only because the client asks for the
  // next message inside the callback, even after one it drops.
  for (const auto& m : messages) task->deliver(m);
  EXPECT_TRUE(events_.empty()) << "events reach the app through the scheduler";
  scheduler_->runDue();
  EXPECT_EQ(events_, (std::vector<std::string>{"notification n1", "notification n2", "notification n3", "approval a1",
                                               "approval a2", "approval a3", "voice listening", "voice speaking",
                                               "voice idle"}));
  EXPECT_TRUE(log_->lines.empty());
  EXPECT_EQ(task->receivers.size(), 1u) << "the read loop goes on";
}

TEST_F(AgentClientTest, FailureLinesExact) {
  writeToken("s3cret");
  client_->start();
  // The first of four connections, each ended at a different stage. The waits between them, 1 s, 2
  // s and 4 s, follow the backoff, since none of the first three authenticates.
  lastTask()->completeSend(TransportError{"Could not connect to 127.0.0.1: Connection refused"});
  scheduler_->advance(1s);
  lastTask()->completeSend();
  lastTask()->fail("Connection reset by peer");
  scheduler_->advance(2s);
  lastTask()->completeSend();
  // The time-out fires at the end of these 15 s, so the third task is still the last one when its
  // cancel code is checked.
  scheduler_->advance(15s);  // no reply at all
  EXPECT_EQ(lastTask()->cancelCodes, std::vector<int>{1001});
  scheduler_->advance(4s);
  auto task = lastTask();
  task->completeSend();
  task->deliver(R"({"auth":"ok"})");
  // Completes the subscriptions in order: notifications succeed, approvals fail, voice state
  // succeeds. A failed subscription is logged but does not end the connection, so the read loop
  // can still fail on its own afterwards.
  task->completeSend();
  task->completeSend(TransportError{"broken pipe"});
  task->completeSend();
  task->fail("The operation couldn't be completed");

  // Calls use HTTP and still go out although the WebSocket has just been lost.
  client_->callRPC("ui.respondApproval", Json{{"id", "a1"}, {"decision", "allow"}});
  transport_->postDone.back()(HttpOutcome{TransportError{"Connection refused"}, 0, {}});
  client_->callRPC("ui.ackNotification", Json{{"id", "x"}});
  // The error body repeats the token, which must be redacted in the line.
  transport_->postDone.back()(HttpOutcome{{}, 401, "bad token s3cret"});
  client_->callRPC("ui.ackNotification", Json{{"id", "x"}});
  // Status 200 logs nothing, even with an error object in the body.
  transport_->postDone.back()(HttpOutcome{{}, 200, "{\"error\":{}}"});
  // A lone 0xff is not valid UTF-8, so the body can't be encoded as JSON and the call ends with a
  // log line.
  client_->callRPC("ui.ackNotification", Json{{"id", "\xff"}});

  EXPECT_EQ(log_->lines, (std::vector<std::string>{
                             "auth send failed: Could not connect to 127.0.0.1: Connection refused",
                             "auth read failed: Connection reset by peer",
                             "auth read failed: timed out",
                             "subscribe ui.subscribeApprovals (#1) send failed: broken pipe",
                             "read loop error: The operation couldn't be completed",
                             "callRPC(ui.respondApproval) network error: Connection refused",
                             "callRPC(ui.ackNotification) HTTP 401: bad token <redacted>",
                             "callRPC(ui.ackNotification): payload encode failed",
                         }));
}

TEST_F(AgentClientTest, StopWithAReconnectPendingStaysDisconnected) {
  client_->start();  // no token: a reconnect is pending
  ASSERT_EQ(scheduler_->pending() > 0, true);
  // With a token in place, a reconnect that still fired would open a task and show up below.
  writeToken("tok");
  client_->stop();
  // Well past the longest backoff of 30 s.
  scheduler_->advance(120s);
  EXPECT_TRUE(transport_->tasks.empty());
  EXPECT_EQ(client_->connectionState(), ConnectionState::disconnected());
  EXPECT_EQ(states_.back(), ConnectionState::disconnected());
  EXPECT_EQ(log_->lines.size(), 1u);
}

TEST_F(AgentClientTest, StopClosesWithGoingAwayAndLogsNothingMore) {
  writeToken("tok");
  client_->start();
  auto task = authenticate();
  client_->stop();
  EXPECT_EQ(task->cancelCodes, std::vector<int>{1001});
  // The cancelled task's outstanding receive failing later changes nothing.
  task->fail("cancelled");
  // Gives a wrongly scheduled reconnect time to run; the single task and the empty log show there
  // was none.
  scheduler_->advance(60s);
  EXPECT_TRUE(log_->lines.empty());
  EXPECT_EQ(transport_->tasks.size(), 1u);
  EXPECT_EQ(client_->connectionState(), ConnectionState::disconnected());
}

TEST_F(AgentClientTest, AReplacedTasksFailureIsIgnored) {
  writeToken("tok");
  client_->start();
  auto old = authenticate();
  client_->refreshEndpoint();
  EXPECT_EQ(old->cancelCodes, std::vector<int>{1001});
  auto fresh = lastTask();
  // The old task's receive is still outstanding after the switch. Its failure must not cancel the
  // fresh task, log a line or start a reconnect.
  old->fail("cancelled");
  EXPECT_TRUE(fresh->cancelCodes.empty());
  EXPECT_TRUE(log_->lines.empty());
  fresh->completeSend();
  fresh->deliver(R"({"auth":"ok"})");
  EXPECT_EQ(client_->connectionState(), ConnectionState::connected());
}

TEST_F(AgentClientTest, StateReportsTellTheStateWhenTheyRun) {
  writeToken("tok");
  client_->start();
  authenticate();
  // connecting then connected were both set before the scheduler ran: both reports tell connected.
  EXPECT_EQ(states_, (std::vector<ConnectionState>{ConnectionState::connected(), ConnectionState::connected()}));
  lastTask()->fail("gone");
  scheduler_->runDue();
  scheduler_->advance(1s);
  EXPECT_EQ(states_.back(), ConnectionState::reconnecting(1));
  // Two reports from the first connection and two more from the loss and the retry. The state
  // stays reconnecting(1) while the second task waits for its answer.
  EXPECT_EQ(states_.size(), 4u);
}

TEST_F(AgentClientTest, ADestroyedClientRunsNothingPending) {
  client_->start();  // reconnect timer and state reports pending
  std::weak_ptr<AgentClient> weak = client_;
  writeToken("tok");
  client_.reset();
  // Pending timers and state reports must not own the client, or dropping the last outside
  // reference would not destroy it.
  EXPECT_TRUE(weak.expired());
  scheduler_->advance(60s);
  EXPECT_TRUE(states_.empty());
  EXPECT_TRUE(transport_->tasks.empty());
}

TEST_F(AgentClientTest, PendingEventsStillReachTheApp) {
  writeToken("tok");
  client_->start();
  auto task = authenticate();
  task->deliver(R"({"method":"ui.voice","params":{"state":"thinking"}})");
  // Unlike a state report, a queued event keeps the client alive until it has run, so a message
  // already received is not lost.
  client_.reset();
  EXPECT_EQ(task->cancelCodes, std::vector<int>{}) << "the delivery still holds the client";
  scheduler_->runDue();
  EXPECT_EQ(events_, std::vector<std::string>{"voice thinking"});
}

}  // namespace
}  // namespace mirel::tray
