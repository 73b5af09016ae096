/*
 * Checks how OutputMasker takes secrets in and replaces them with named markers in a terminal byte
 * stream. Most tests push a payload through apply_payload, which hands apply_frame its own buffer
 * and unpacks the reply frame, then feed text and compare it with what a Sink gathered. Log lines
 * are checked by pointing descriptor 2 at a temporary file for the length of a scope. Later tests
 * add threads: one feeding output during a large build, and the flusher that releases held bytes.
 * The last arms a heap inspector to look for secret bytes in freed blocks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "freed_block_inspector.hpp"
#include "masker_payload.hpp"
#include "output_masker.hpp"

namespace fbi = freed_block_inspector;

using namespace mirel::pty_host;
using namespace std::chrono_literals;
using mirel::support::WipingBytes;

namespace {

// The span borrows the characters, so the string behind it has to outlive the call that reads it.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
WipingBytes owned(std::string_view s) { return WipingBytes(s.begin(), s.end()); }
// Each bracket takes three bytes in UTF-8, so marker("pw") is 3 + 6 + 2 + 3 = 14 bytes where
// "hunter22" was 8: masked output can be longer than its input.
std::string marker(const std::string& name) { return "\u27E6mrl://" + name + "\u27E7"; }
const std::string kWithheld(mirel::secret_scrub::kWithheldMarker);

// Everything written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    // mkstemp writes the final name over the six X's, so this has to be a writable array. The name
    // is unlinked straight away; the open descriptor keeps the file usable and nothing stays
    // behind in /tmp.
    char path[] = "/tmp/masker-stderr-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    // A second descriptor for the real standard error, which restore needs once dup2 has pointed
    // descriptor 2 at the file.
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  // Puts standard error back even when a test leaves its scope without calling text().
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so anything logged later goes to the real standard error. A
  // second call reads the same text again.
  std::string text() {
    restore();
    std::string out;
    // After dup2, descriptor 2 and fd_ share one file offset, which stands at the end of what was
    // logged. Without the rewind the loop would read nothing.
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    // Makes restore safe to repeat: the destructor runs it again after text(), when the saved
    // descriptor is already closed.
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

// Collects what the masker releases.
struct Sink {
  // Guards text, which the flusher's thread may append to while the test thread feeds or reads.
  std::mutex mu;
  std::string text;
  // The callback captures this, so the Sink must outlive each feed, flush and flusher thread that
  // uses it.
  OutputSink fn() {
    return [this](std::span<const uint8_t> b) {
      std::lock_guard lk(mu);
      text.append(b.begin(), b.end());
    };
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
  // Polls for exact equality. Text only grows, so output that overshoots the wanted string can't
  // match later and the wait runs to its limit.
  bool wait_for(const std::string& want, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (get() == want) return true;
      std::this_thread::sleep_for(2ms);
    }
    // A last look, for output that arrived during the final sleep.
    return get() == want;
  }
};

// The reply payload of a frame: type 14, little-endian length, then the JSON.
std::string reply_json(const EncodedFrame& frame) {
  const auto& b = *frame;
  EXPECT_GE(b.size(), 5u);
  EXPECT_EQ(b[0], 14);
  // A 39-byte reply has the length bytes 39, 0, 0, 0 and makes a frame of 44 bytes. The top byte
  // is widened to unsigned first, as shifting a promoted int by 24 could reach the sign bit.
  uint32_t len = b[1] | b[2] << 8 | b[3] << 16 | uint32_t{b[4]} << 24;
  EXPECT_EQ(len, b.size() - 5);
  return std::string(b.begin() + 5, b.end());
}

// "none" stands for an absent reply and can't be mistaken for a JSON object. The default client
// number 9 is the one the expected log lines name.
std::string apply_payload(OutputMasker& m, std::string_view payload, uint64_t client = 9) {
  auto reply = m.apply_frame(owned(payload), client);
  return reply ? reply_json(*reply) : "none";
}

}  // namespace

TEST(MaskerPayload, TableOfPayloads) {
  const std::string sname = "NAME-LABEL", sval = "S3CRET-VALUE-42";
  // Eof means the text stops too early, Syntax that it is malformed, Data that it is readable JSON
  // of the wrong shape or range. So a value cut off after \xc3 is Eof, while \xc3 followed by "("
  // is Syntax. The sequence number 18446744073709551615 is the largest 64-bit value and is
  // accepted; one more is Data.
  struct Case {
    std::string payload;
    std::string want;  // the reply JSON, or the error class
  } cases[] = {
      {R"({"seq":7,"masks":[{"name":"NAME-LABEL","value":"S3CRET-VALUE-42"},{"name":"b","value":"other-secret"}]})",
       R"({"seq":7,"masks":2,"withholding":false})"},
      {R"( { "masks" : [ ] , "seq" : 18446744073709551615 } )", R"({"seq":18446744073709551615,"masks":2,"withholding":false})"},
      {R"([8,[["NAME-LABEL","S3CRET-VALUE-42"],{"value":"v\u00e9\ud83d\ude00","name":"n\/x"}]])",
       R"({"seq":8,"masks":3,"withholding":false})"},
      {"", "Eof"},
      {"   \n", "Eof"},
      {R"({"seq":1,"masks":[{"name":"NAME-LABEL","value":"S3CRET-VAL)", "Eof"},
      {R"({"seq":1,"masks":[)", "Eof"},
      {"{\"seq\":1,\"masks\":[[\"n\",\"S3CRET\xc3", "Eof"},
      {R"({"seq":1,"masks":[]} x)", "Syntax"},
      {R"({"seq":1,"masks":[]}{})", "Syntax"},
      {R"({"seq":01,"masks":[]})", "Syntax"},
      {R"({"seq":1,"masks":[{"name":"NAME-LABEL","value":"S3CRET-VALUE-42\x"}]})", "Syntax"},
      {R"({"seq":1,"masks":[{"name":"NAME-LABEL","value":"\udc00S3CRET-VALUE-42"}]})", "Syntax"},
      {"{\"seq\":1,\"masks\":[{\"name\":\"NAME-LABEL\",\"value\":\"S3CRET-VALUE-42\xc3(\"}]}", "Syntax"},
      {"{\"seq\":1,\"masks\":[{\"name\":\"NAME-LABEL\",\"value\":\"S3CRET\tVALUE\"}]}", "Syntax"},
      {R"({"seq":1,"masks":[],"extra":0})", "Data"},
      {R"({"seq":1,"seq":2,"masks":[]})", "Data"},
      {R"({"masks":[]})", "Data"},
      {R"({"seq":"1","masks":[]})", "Data"},
      {R"({"seq":-1,"masks":[]})", "Data"},
      {R"({"seq":1.5,"masks":[]})", "Data"},
      {R"({"seq":18446744073709551616,"masks":[]})", "Data"},
      {R"({"seq":1,"masks":{}})", "Data"},
      {R"({"seq":1,"masks":[{"name":"NAME-LABEL","value":"S3CRET-VALUE-42","value":"x"}]})", "Data"},
      {R"({"seq":1,"masks":[{"name":"NAME-LABEL"}]})", "Data"},
      {R"({"seq":1,"masks":[{"name":"NAME-LABEL","value":42}]})", "Data"},
      {R"({"seq":1,"masks":[["NAME-LABEL","S3CRET-VALUE-42","x"]]})", "Data"},
      {R"([1])", "Data"},
      {R"([1,[],2])", "Data"},
      {R"("S3CRET-VALUE-42")", "Data"},
  };
  // One masker serves all rows, so their order matters. The first row registers two masks, the
  // empty list still reports two, and the third repeats one pair and adds one, giving three.
  auto masker = OutputMasker::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // A new capture for each row, so that its log holds that row's lines alone.
    StderrCapture err;
    std::string got = apply_payload(*masker, c.payload);
    std::string log = err.text();
    // A leading brace marks an expected reply; otherwise the row names an error class, and there
    // must be no reply and exactly one log line.
    if (c.want.front() == '{') {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(got, "none");
      EXPECT_EQ(log, "mirel-pty-host: client 9: unparseable SetSecretMasks payload (" + c.want + " error)\n");
    }
    // Checked for accepted and refused rows alike. The search is for the start of the value, which
    // also finds the shortened values in the rows that are cut off.
    EXPECT_EQ(log.find(sname), std::string::npos);
    EXPECT_EQ(log.find("S3CRET"), std::string::npos);
  }
}

TEST(MaskerPayload, DecodesEscapesIntoTheValue) {
  auto p = parse_secret_masks(bytes(R"({"seq":3,"masks":[["n","a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\ud83d\ude00"]]})"));
  ASSERT_TRUE(p);
  // ASSERT rather than EXPECT, because the next check indexes the first mask.
  ASSERT_EQ(p->masks.size(), 1u);
  EXPECT_EQ(std::string(p->masks[0].value.begin(), p->masks[0].value.end()),
            "a\"b\\c/d\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(OutputMasker, PassesOutputUnchangedBeforeAnyMask) {
  auto masker = OutputMasker::create();
  Sink sink;
  // With no masks set, nothing is held back: the whole text comes out of this one feed without a
  // flush.
  masker->feed(bytes("hello hunter22"), sink.fn());
  EXPECT_EQ(sink.get(), "hello hunter22");
}

TEST(OutputMasker, RepeatedAndShortMasks) {
  auto masker = OutputMasker::create();
  EXPECT_EQ(apply_payload(*masker, R"({"seq":1,"masks":[["pw","hunter22"]]})"), R"({"seq":1,"masks":1,"withholding":false})");
  // The same pair again is dropped; a known name with a new value is one more mask.
  EXPECT_EQ(apply_payload(*masker, R"({"seq":2,"masks":[["pw","hunter22"],["pw","swordfish"]]})"),
            R"({"seq":2,"masks":2,"withholding":false})");
  // A value under 4 bytes is counted but never matched.
  EXPECT_EQ(apply_payload(*masker, R"({"seq":3,"masks":[["pin","123"]]})"), R"({"seq":3,"masks":3,"withholding":false})");
  // Both values of "pw" give the same marker, and "123" passes in clear. No flush is needed, since
  // no mask begins with the closing newline.
  Sink sink;
  masker->feed(bytes("123 hunter22 swordfish.\n"), sink.fn());
  EXPECT_EQ(sink.get(), "123 " + marker("pw") + " " + marker("pw") + ".\n");
}

TEST(OutputMasker, TheMaskAboveTheCapWithholdsForGood) {
  auto masker = OutputMasker::create();
  std::string many = R"({"seq":5,"masks":[)";
  // Zero padding makes every value 13 bytes long and distinct, so none is a prefix of another and
  // "secret-000123" can only match m123.
  for (size_t i = 0; i < OutputMasker::kMaskCap; ++i) many += (i ? "," : "") + fmt::format(R"(["m{}","secret-{:06}"])", i, i);
  many += "]}";
  EXPECT_EQ(apply_payload(*masker, many), R"({"seq":5,"masks":1024,"withholding":false})");
  Sink sink;
  masker->feed(bytes("secret-000123\n"), sink.fn());
  EXPECT_EQ(sink.get(), marker("m123") + "\n");

  StderrCapture err;
  // The mask that goes over the cap is still counted, hence 1025, and from here on the reply
  // reports withholding.
  EXPECT_EQ(apply_payload(*masker, R"({"seq":6,"masks":[["one-more","another-secret"]]})", 4),
            R"({"seq":6,"masks":1025,"withholding":true})");
  EXPECT_EQ(err.text(), "mirel-pty-host: client 4: secret masking set couldn't be built: withholding all output\n");
  // An empty list doesn't lift the withholding; the state outlasts the payload that caused it.
  EXPECT_EQ(apply_payload(*masker, R"({"seq":7,"masks":[]})"), R"({"seq":7,"masks":1025,"withholding":true})");
  Sink after;
  // Each feed with bytes in it yields one withheld marker and the empty feed yields none, so three
  // feeds give two markers.
  masker->feed(bytes("plain text"), after.fn());
  masker->feed(bytes(""), after.fn());
  masker->feed(bytes("more"), after.fn());
  EXPECT_EQ(after.get(), kWithheld + kWithheld);
}

TEST(OutputMasker, NewMasksRejudgeHeldOutput) {
  auto masker = OutputMasker::create();
  apply_payload(*masker, R"({"seq":1,"masks":[["pw","hunter22"]]})");
  Sink sink;
  masker->feed(bytes("x hunt"), sink.fn());
  // "hunt" could be the start of "hunter22", so it is held and only "x " comes out.
  EXPECT_EQ(sink.get(), "x ");
  // The new value equals the held bytes. The flush must judge them by the new set; under the old
  // one they would leave as plain "hunt".
  apply_payload(*masker, R"({"seq":2,"masks":[["h","hunt"]]})");
  masker->flush(sink.fn());
  EXPECT_EQ(sink.get(), "x " + marker("h"));
}

// A mask value may hold 64 KiB. A payload with a longer one is refused as a whole, as data
// that is not a valid payload: no reply, nothing of it taken in, and a line naming the limit.
TEST(OutputMasker, AMaskValueOverTheLimitIsRefused) {
  auto masker = OutputMasker::create();
  ASSERT_EQ(apply_payload(*masker, R"({"seq":1,"masks":[["pw","hunter22"]]})"), R"({"seq":1,"masks":1,"withholding":false})");
  // One value exactly at the limit and one a single byte past it.
  const std::string at_limit(kMaxMaskValue, 'k'), over(kMaxMaskValue + 1, 'k');
  {
    StderrCapture err;
    // The valid entry comes first, which shows that the payload is refused whole and not taken in
    // up to the bad entry.
    EXPECT_EQ(apply_payload(*masker, R"({"seq":2,"masks":[["ok","fine-value"],["big",")" + over + R"("]]})", 3), "none");
    EXPECT_EQ(err.text(),
              "mirel-pty-host: client 3: unparseable SetSecretMasks payload (Data error)\n"
              "mirel-pty-host: client 3: a secret mask value may hold at most 65536 bytes\n");
  }
  EXPECT_EQ(masker->mask_count(), 1u);
  EXPECT_FALSE(masker->withholding());
  Sink sink;
  // "fine-value" has to come out in clear, as proof that it was never registered.
  masker->feed(bytes("hunter22 fine-value\n"), sink.fn());
  EXPECT_EQ(sink.get(), marker("pw") + " fine-value\n");

  // Positional form, the value escaped: the limit counts the decoded bytes.
  std::string escaped;
  // The <= gives 65537 escapes of six characters each, every one decoding to a single "k".
  for (size_t i = 0; i <= kMaxMaskValue; ++i) escaped += "\\u006b";
  EXPECT_EQ(apply_payload(*masker, R"([4,[["big",")" + escaped + R"("]]])"), "none");
  // Exactly 65536 bytes are accepted. The count is two, "pw" and "big", so the refused payloads
  // left nothing behind.
  EXPECT_EQ(apply_payload(*masker, R"({"seq":5,"masks":[["big",")" + at_limit + R"("]]})"),
            R"({"seq":5,"masks":2,"withholding":false})");
}

// Building a large set runs outside the masker's lock: output keeps flowing through the old
// scrubber meanwhile. The longest pause in the output while the build runs must be well
// under the build's own duration, whatever the speed of the machine.
TEST(OutputMasker, OutputFlowsWhileALargeSetBuilds) {
  auto masker = OutputMasker::create();
  // A fixed seed gives the same payload on each run: 1024 values of 160 characters, 163840 secret
  // bytes in all.
  std::mt19937 rng(3);
  std::string payload = R"({"seq":1,"masks":[)";
  for (size_t i = 0; i < OutputMasker::kMaskCap; ++i) {
    std::string value;
    for (int k = 0; k < 160; ++k) value += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[rng() % 62];
    payload += (i ? "," : "") + fmt::format(R"(["m{}","{}"])", i, value);
  }
  payload += "]}";

  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Clock::time_point> emitted;
  // Notes only the time of each release. It runs on the feeder thread while the test thread checks
  // the size, hence the lock.
  OutputSink sink = [&](std::span<const uint8_t>) {
    std::lock_guard lk(mu);
    emitted.push_back(Clock::now());
  };
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      // The values hold letters and digits only, so the closing line break can't start one and
      // each feed releases its line without waiting.
      masker->feed(bytes("ordinary output line\r\n"), sink);
      std::this_thread::sleep_for(200us);
    }
  });
  // Let the output settle into its period first.
  while (true) {
    // The sleep comes before the lock is taken, so the feeder isn't blocked meanwhile. Twenty
    // releases also give the failure message intervals from which to take a median.
    std::this_thread::sleep_for(5ms);
    std::lock_guard lk(mu);
    if (emitted.size() >= 20) break;
  }
  auto start = Clock::now();
  std::string reply = apply_payload(*masker, payload);
  auto end = Clock::now();
  stop = true;
  // After the join no other thread touches emitted, so it is read below without the lock.
  feeder.join();
  EXPECT_EQ(reply, R"({"seq":1,"masks":1024,"withholding":false})");

  // The output period before the build, and the longest gap while it ran.
  std::vector<Clock::duration> before;
  Clock::duration gap{0};
  // Starting from the beginning of the build counts the wait for the first release as a gap too.
  Clock::time_point last = start;
  for (size_t i = 0; i < emitted.size(); ++i) {
    if (emitted[i] < start) {
      if (i > 0) before.push_back(emitted[i] - emitted[i - 1]);
      continue;
    }
    if (emitted[i] > end) break;
    gap = std::max(gap, emitted[i] - last);
    last = emitted[i];
  }
  // Counts the stretch after the last release. Without it, output that stalled for the whole build
  // would show a gap of zero.
  gap = std::max(gap, end - last);
  std::sort(before.begin(), before.end());
  auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  // For a 100 ms build with releases at 10, 20 and 70 ms the gaps are 10, 10, 50 and 30; twice 50
  // is not below 100, so the test fails. The earlier output period only serves the message.
  EXPECT_LT(gap * 2, end - start) << "build " << us(end - start) << " us, longest output gap " << us(gap)
                                  << " us, output period " << us(before[before.size() / 2]) << " us";
}

// The flusher releases a held prefix after the quiet period; a secret whose rest arrives
// later is still replaced.
TEST(OutputMasker, FlusherReleasesAfterQuietAndKeepsContext) {
  auto masker = OutputMasker::create(20ms);
  apply_payload(*masker, R"({"seq":1,"masks":[["pw","hunter22"]]})");
  Sink sink;
  auto flusher = masker->spawn_flusher(sink.fn());
  ASSERT_TRUE(flusher);

  // "login: " leaves with this feed, while "hun" is held as a possible start of "hunter22".
  masker->feed(bytes("login: hun"), sink.fn());
  EXPECT_TRUE(sink.wait_for("login: hun"));  // released by the flusher, not by a feed
  std::this_thread::sleep_for(60ms);         // well past the quiet period
  masker->feed(bytes("ter22 ok\n"), sink.fn());
  // The "hun" already released can't be called back. The masker still remembers it, so "ter22"
  // completes the secret and is replaced by the marker.
  EXPECT_EQ(sink.get(), "login: hun" + marker("pw") + " ok\n");

  // Rest arriving before the quiet period ends: one replacement, nothing released early.
  // (A generous quiet period keeps this stable on a loaded machine.)
  auto slow = OutputMasker::create(2s);
  apply_payload(*slow, R"({"seq":1,"masks":[["pw","hunter22"]]})");
  Sink s2;
  auto f2 = slow->spawn_flusher(s2.fn());
  ASSERT_TRUE(f2);
  slow->feed(bytes("x hun"), s2.fn());
  slow->feed(bytes("ter22"), s2.fn());
  EXPECT_TRUE(s2.wait_for("x " + marker("pw")));

  // The flushers are told to stop before the joins, which wait for their threads to end; the sinks
  // must live until then.
  masker->stop_flusher();
  slow->stop_flusher();
  flusher->join();
  f2->join();
}

// The received payload, the parsed and the held masks, dropped duplicates, the stream's
// buffer and every output buffer are wiped before their memory is released.
TEST(OutputMasker, NoFreedBlockHoldsTheSecret) {
  // At 32 characters the secret is too long for a std::string to keep inside itself, so the copy
  // below really uses the heap. The static arrays are never freed and can't count as leaks.
  static const char kSecret[] = "wipe-me-0123456789-ABCDEFGHIJ/+~";
  ASSERT_GE(fbi::watch(bytes(kSecret)), 10u);
  static const char kPayload[] = R"({"seq":1,"masks":[{"name":"w","value":"wipe-me-0123456789-ABCDEFGHIJ/+~"}]})";
  static const char kOutput[] = "before wipe-me-0123456789-ABCDEFGHIJ/+~ after, and a start: wipe-me-01";

  // The detector sees an unwiped copy.
  fbi::armed = true;
  { std::string copy(kSecret); }
  // Disarmed around the checks, so that blocks freed by the test framework aren't judged.
  fbi::armed = false;
  ASSERT_EQ(fbi::leaked.load(), 1u);
  // Watches the same secret afresh: the count stands at one from the deliberate copy and has to be
  // zero at the end.
  fbi::watch(bytes(kSecret));

  fbi::armed = true;
  {
    auto masker = OutputMasker::create(5ms);
    // A wiping buffer, because the collected output holds the start of the secret and growing the
    // buffer frees its earlier blocks.
    WipingBytes seen;
    std::mutex mu;
    OutputSink sink = [&](std::span<const uint8_t> b) {
      std::lock_guard lk(mu);
      seen.insert(seen.end(), b.begin(), b.end());
    };
    auto flusher = masker->spawn_flusher(sink);
    ASSERT_TRUE(flusher);
    // The - 1 leaves out the array's terminating zero, which isn't part of the JSON.
    EXPECT_TRUE(masker->apply_frame(WipingBytes(std::begin(kPayload), std::end(kPayload) - 1), 1));
    EXPECT_TRUE(masker->apply_frame(WipingBytes(std::begin(kPayload), std::end(kPayload) - 1), 1));  // a duplicate
    // Five bytes at a time spread the secret, at offsets 7 to 38, over seven feeds, so it has to
    // be recognised across chunk borders.
    for (size_t pos = 0; pos < sizeof kOutput - 1; pos += 5) {
      masker->feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kOutput) + pos,
                                            std::min<size_t>(5, sizeof kOutput - 1 - pos)),
                   sink);
    }
    std::this_thread::sleep_for(50ms);  // let the flusher release the held start
    masker->flush(sink);
    masker->stop_flusher();
    flusher->join();
  }
  // Disarmed only after the block above has closed, so the frees made by the destructors of the
  // masker and the buffers are inspected as well.
  fbi::armed = false;
  // Keeps the next check from passing emptily: blocks must have been seen as they were freed.
  EXPECT_GT(fbi::freed.load(), 10u);
  EXPECT_EQ(fbi::leaked.load(), 0u);
}
