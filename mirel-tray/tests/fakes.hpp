// Test doubles for the agent client: a manual clock scheduler, a scripted transport whose
// WebSocket tasks and POSTs the test answers by hand, and a log that keeps its lines.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport.hpp"

namespace mirel::tray::fakes {

// A clock that moves only through advance(). Work is never run inside post(), so a test decides
// when callbacks happen.
class ManualScheduler final : public Scheduler {
 public:
  void post(std::function<void()> work) override { postLater(std::chrono::milliseconds(0), std::move(work)); }
  void postLater(std::chrono::milliseconds delay, std::function<void()> work) override {
    // The sequence number keeps work due at the same time in posting order and makes each key
    // unique, so emplace never drops an entry.
    queue_.emplace(std::pair{now_ + delay, seq_++}, std::move(work));
  }
  // Runs everything due now, including work that running work posts for now.
  void runDue() {
    while (!queue_.empty() && queue_.begin()->first.first <= now_) {
      // Taken out and erased before the call, because the work may post more and change the queue.
      // Work that keeps posting itself with no delay would loop here for ever.
      auto work = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      work();
    }
  }
  void advance(std::chrono::milliseconds by) {
    auto until = now_ + by;
    while (!queue_.empty() && queue_.begin()->first.first <= until) {
      // Steps the clock to each due time, so follow-up work is timed from there. With work at 1 s
      // that posts more 2 s later, advance(3s) runs both.
      now_ = std::max(now_, queue_.begin()->first.first);
      runDue();
    }
    now_ = until;
    runDue();
  }
  // The delay until the next pending work, if any.
  std::optional<std::chrono::milliseconds> nextDelay() const {
    // Work posted without delay counts too and gives 0; call runDue() first to see the next real
    // timer.
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first - now_;
  }
  std::chrono::milliseconds now() const { return now_; }
  size_t pending() const { return queue_.size(); }

 private:
  std::chrono::milliseconds now_{0};
  uint64_t seq_ = 0;
  std::map<std::pair<std::chrono::milliseconds, uint64_t>, std::function<void()>> queue_;
};

class FakeTask final : public WebSocketTask {
 public:
  explicit FakeTask(std::string url) : url(std::move(url)) {}
  void sendText(std::string text, std::function<void(std::optional<TransportError>)> done) override {
    // Frames stay in sent after completion, so the first one can still be checked at index 0.
    sent.push_back(std::move(text));
    sendDone.push_back(std::move(done));
  }
  void receive(std::function<void(std::expected<WebSocketMessage, TransportError>)> done) override {
    receivers.push_back(std::move(done));
  }
  // Only records the code. A test that wants the outstanding receive to fail, as after a real
  // close, calls fail() itself.
  void cancel(int code) override { cancelCodes.push_back(code); }

  // Completes the oldest send.
  void completeSend(std::optional<TransportError> error = std::nullopt) {
    // Needs a pending send. The callback is moved out and popped before it runs, since it may
    // queue further sends.
    auto done = std::move(sendDone.front());
    sendDone.pop_front();
    done(std::move(error));
  }
  void completeAllSends() {
    while (!sendDone.empty()) completeSend();
  }
  // Answers the pending receive.
  void deliver(std::string text, WebSocketMessage::Kind kind = WebSocketMessage::Kind::text) {
    // Needs a pending receive. Popping first leaves room for the client to call receive() again
    // from within the callback.
    auto done = std::move(receivers.front());
    receivers.pop_front();
    done(WebSocketMessage{kind, std::move(text)});
  }
  void fail(std::string description) {
    auto done = std::move(receivers.front());
    receivers.pop_front();
    done(std::unexpected(TransportError{std::move(description)}));
  }

  std::string url;
  std::vector<std::string> sent;
  std::deque<std::function<void(std::optional<TransportError>)>> sendDone;
  std::deque<std::function<void(std::expected<WebSocketMessage, TransportError>)>> receivers;
  std::vector<int> cancelCodes;
};

class FakeTransport final : public Transport {
 public:
  std::shared_ptr<WebSocketTask> openWebSocket(const std::string& url, size_t maxMessageBytes) override {
    maxMessage = maxMessageBytes;
    // The list keeps its own reference, so a test can answer or inspect a task the client has
    // already replaced.
    tasks.push_back(std::make_shared<FakeTask>(url));
    return tasks.back();
  }
  void post(HttpRequest request, std::function<void(HttpOutcome)> done) override {
    // Requests and callbacks are added together and never removed, so the same index in posts and
    // postDone belongs to one call.
    posts.push_back(std::move(request));
    postDone.push_back(std::move(done));
  }
  std::vector<std::shared_ptr<FakeTask>> tasks;
  std::vector<HttpRequest> posts;
  std::vector<std::function<void(HttpOutcome)>> postDone;
  size_t maxMessage = 0;
};

class RecordingLog final : public LogSink {
 public:
  // Copies the text, since the view need not outlive the call.
  void log(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

}  // namespace mirel::tray::fakes
