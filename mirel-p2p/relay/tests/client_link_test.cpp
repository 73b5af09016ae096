// The client link against the real mirel-p2p-relay program (plain and https with a CA made
// here) and against a hand-written relay that misbehaves.
#include "mirel/p2p/relay/client_link.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mirel/support/encoding.hpp"
#include "raw_client.hpp"
#include "relay_process.hpp"
#include "test_ca.hpp"
#include "tls_relays.hpp"

namespace mirel::p2p::relay::test {
namespace {

// Drives client links from an io_context thread and checks what they report, first against the
// relay program, then against a scripted socket server, then over https. A test starts its relay,
// builds a link with make_link and calls start(); the link's callbacks write into an Observer on
// the io thread while the test thread waits on predicates over the same fields, all under the
// Observer's mutex. Runner is declared before the observers and links, so its thread still runs
// while they are released. A fill byte stands for an identity: the same byte gives the same key
// wherever a test needs its public id.
SecretKey secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return SecretKey(b);
}

// An io_context on its own thread for the links.
struct Runner {
  // Members are built in this order: io first, then the guard, then the thread. The guard has to
  // exist before run() starts, because run() returns as soon as an io_context has no work.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runner() {
    guard.reset();
    // Makes run() return even if handlers or timers are still pending. The join below must finish
    // before io is destroyed.
    io.stop();
    thread.join();
  }
};

// Records what a link reports, for waiting on it.
struct Observer {
  std::mutex mutex;
  std::condition_variable cv;
  LinkState state = LinkState::Connecting;
  // Counts every registration and never goes down, so a test can tell a second registration from
  // the first.
  int registrations = 0;
  // One reason for each change to Waiting, in order. Closed adds nothing here.
  std::vector<std::string> failures;
  std::vector<std::pair<PublicKey, std::vector<std::uint8_t>>> received;
  std::vector<PublicKey> gone;

  ClientLink::Callbacks callbacks() {
    // The lambdas keep a pointer to this Observer, so it must stay in place for as long as the
    // link can call back.
    return {
        [this](const PublicKey& source, std::span<const std::uint8_t> packet) {
          std::lock_guard lock(mutex);
          // The span is only a view, so the bytes are copied for the test to read later.
          received.emplace_back(source, std::vector<std::uint8_t>(packet.begin(), packet.end()));
          cv.notify_all();
        },
        [this](const PublicKey& node) {
          std::lock_guard lock(mutex);
          gone.push_back(node);
          cv.notify_all();
        },
        [this](LinkState s, const std::string& reason) {
          std::lock_guard lock(mutex);
          state = s;
          if (s == LinkState::Registered) ++registrations;
          if (s == LinkState::Waiting) failures.push_back(reason);
          cv.notify_all();
        },
    };
  }
  // Runs `pred` with the mutex held: it may read the fields directly but must not lock the mutex
  // again. Returns false if `pred` still fails when the time is up.
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }
  bool wait_registrations(int n) {
    // The count alone would also accept a link that registered and has dropped since, so the
    // current state is checked too.
    return wait([&] { return registrations >= n && state == LinkState::Registered; });
  }
  bool wait_failures(std::size_t n) { return wait([&] { return failures.size() >= n; }); }
};

// Short delays let a test see several attempts well inside the 20 s that wait() allows.
ClientLinkOptions quick_redial() {
  ClientLinkOptions o;
  o.redial_min = 50ms;
  o.redial_max = 200ms;
  return o;
}

std::shared_ptr<ClientLink> make_link(Runner& r, const std::string& url, std::uint8_t key, Observer& obs,
                                      ClientLinkOptions options = quick_redial()) {
  auto parsed = RelayUrl::parse(url);
  EXPECT_TRUE(parsed);
  auto link = ClientLink::create(r.io.get_executor(), *parsed, secret_of(key), obs.callbacks(), options);
  // A refused link prints its error here and comes back as nullptr.
  EXPECT_TRUE(link) << (link ? "" : link.error().message());
  return link ? *link : nullptr;
}

TEST(RelayClientLink, OnlyLoopbackHostsAreDialledWithoutTls) {
  Runner r;
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:9/", true},   {"http://127.5.6.7:9/", true}, {"http://[::1]:9/", true},
      {"http://localhost:9/", true},   {"https://relay.example/", true}, {"https://10.0.0.1/", true},
      {"http://relay.example/", false}, {"http://10.0.0.1:80/", false}, {"http://[fe80::1]/", false},
      {"http://localhost.example/", false},
  };
  for (auto [url, ok] : cases) {
    SCOPED_TRACE(url);
    Observer obs;
    // Calls create() directly, since make_link would count an expected refusal as a test failure.
    auto link = ClientLink::create(r.io.get_executor(), *RelayUrl::parse(url), secret_of(1), obs.callbacks());
    EXPECT_EQ(link.has_value(), ok);
    if (!ok) {
      EXPECT_NE(link.error().message().find("plain http"), std::string::npos) << link.error().message();
    }
  }
}

TEST(RelayClientLink, RegistersForwardsReportsPeerGoneAndSaysGoodbye) {
  RelayProcess relay;
  ASSERT_NE(relay.port(), 0);
  Runner r;
  Observer oa, ob;
  auto a = make_link(r, relay.url(), 0xa1, oa);
  auto b = make_link(r, relay.url(), 0xb2, ob);
  PublicKey ida = secret_of(0xa1).public_key(), idb = secret_of(0xb2).public_key();
  std::vector<std::uint8_t> packet(1200, 0x42);
  EXPECT_FALSE(a->send(idb, packet));  // not registered yet
  a->start();
  b->start();
  ASSERT_TRUE(oa.wait_registrations(1));
  // Both ends must be registered before any packet goes out, or the relay would find nobody under
  // the destination id.
  ASSERT_TRUE(ob.wait_registrations(1));
  EXPECT_TRUE(relay.wait_line("registered " + ida.to_string()));

  // Empty packets and those one byte over kMaxPacket are refused by send() itself. The packet of
  // exactly kMaxPacket that b sends below must pass, so both sides of the limit are covered.
  EXPECT_FALSE(a->send(idb, {}));
  EXPECT_FALSE(a->send(idb, std::vector<std::uint8_t>(kMaxPacket + 1, 1)));
  for (int i = 0; i < 50; ++i) {
    // Numbers the packets 0 to 49 in their first byte, which is how the order is checked at the
    // other end.
    packet[0] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(a->send(idb, packet));
  }
  ASSERT_TRUE(b->send(ida, std::vector<std::uint8_t>(kMaxPacket, 7)));
  ASSERT_TRUE(ob.wait([&] { return ob.received.size() == 50; }));
  ASSERT_TRUE(oa.wait([&] { return oa.received.size() == 1; }));
  {
    std::lock_guard lock(ob.mutex);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(ob.received[i].first, ida);
      EXPECT_EQ(ob.received[i].second[0], i);  // in order
    }
    EXPECT_EQ(oa.received[0].first, idb);
    EXPECT_EQ(oa.received[0].second.size(), kMaxPacket);
  }
  PublicKey absent = secret_of(0xcc).public_key();
  // send() returns true although nobody has this id: it reports that the link took the packet, not
  // that it arrived. The absence comes back later through the peer-gone callback.
  ASSERT_TRUE(a->send(absent, packet));
  ASSERT_TRUE(oa.wait([&] { return oa.gone.size() == 1; }));
  EXPECT_EQ(oa.gone[0], absent);

  a->close();
  EXPECT_EQ(a->state(), LinkState::Closed);
  EXPECT_TRUE(relay.wait_line(ida.to_string() + ": goodbye"));
  // After close() the link refuses packets again, as it did before it registered.
  EXPECT_FALSE(a->send(idb, packet));
  // Releasing a link ends it too.
  b.reset();
  EXPECT_TRUE(relay.wait_line(idb.to_string() + ": goodbye"));
}

TEST(RelayClientLink, ARestartedRelayIsRegisteredAgainAtOnceOnRedialNow) {
  std::uint16_t port = 0;
  auto relay = std::make_unique<RelayProcess>();
  port = relay->port();
  Runner r;
  Observer obs;
  ClientLinkOptions slow;  // a backoff far longer than the test waits
  // With 120 s between attempts and waits of 20 s, the second registration can only come from
  // redial_now().
  slow.redial_min = 120s;
  slow.redial_max = 120s;
  auto link = make_link(r, relay->url(), 0x31, obs, slow);
  link->start();
  ASSERT_TRUE(obs.wait_registrations(1));
  relay->stop();
  ASSERT_TRUE(obs.wait_failures(1));
  EXPECT_EQ(link->state(), LinkState::Waiting);
  // The link keeps its URL, so the new process must listen on the old port. The first process was
  // already stopped above, which leaves the port free.
  relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(relay->port(), port);
  link->redial_now();
  // The count runs over the link's whole life: one registration before the restart and one after.
  ASSERT_TRUE(obs.wait_registrations(2));
  EXPECT_TRUE(relay->wait_line("registered " + secret_of(0x31).public_key().to_string()));
}

// A relay of our own that answers the upgrade with scripted bytes.
class ScriptedRelay {
 public:
  // `after_head`: written once the request head arrived; `after_register`: written once
  // the Register frame arrived (if not empty).
  ScriptedRelay(std::string after_head, std::vector<std::uint8_t> after_register)
      : after_head_(std::move(after_head)), after_register_(std::move(after_register)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname below
    // reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRelay() {
    // Set before the shutdown, which wakes a blocked accept4 so that serve() can return.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // serve() leaves an open connection only when the other end closes it. The link therefore has
    // to be closed before this destructor runs, or the join would wait on it.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int accepted() const { return accepted_.load(); }

 private:
  // Handles one connection at a time: a redial waits in the listen backlog until the previous
  // connection has ended. Each pass sends what is due before it blocks in read.
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      std::string got;
      char buf[4096];
      bool sent_head = false, sent_register = false;
      while (true) {
        if (!sent_head && find_head_end(got)) {
          (void)!::write(c, after_head_.data(), after_head_.size());
          sent_head = true;
          // Drops the request head so that the size check below counts frame bytes alone.
          got.erase(0, *find_head_end(got));
        }
        // A Register frame is the header plus 96 bytes: a 32-byte id and a 64-byte Ed25519
        // signature. With an empty `after_register` the relay stays silent and reads on until the
        // link gives up.
        if (sent_head && !sent_register && !after_register_.empty() && got.size() >= kHeaderSize + 96) {
          (void)!::write(c, after_register_.data(), after_register_.size());
          sent_register = true;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;  // the link gave up on us
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string after_head_;
  std::vector<std::uint8_t> after_register_;
  // Written by the destructor's thread and read by serve(), hence atomic; `accepted_` crosses
  // threads the other way.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(RelayClientLink, ARelaySendingMalformedBytesIsDroppedAndRedialled) {
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: mirel-relay/1\r\n\r\n";
  // An all-zero challenge will do, because the scripted relay never checks the signature it gets
  // back.
  Challenge ch{};
  auto challenge = as_text(encode_challenge(ch));
  auto registered = encode_registered();
  // Five header bytes: the type, then the length with its lowest byte first. header(1, 31) gives
  // 01 1f 00 00 00.
  auto header = [](std::uint8_t type, std::uint32_t length) {
    return std::string{static_cast<char>(type), static_cast<char>(length), static_cast<char>(length >> 8),
                       static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
  };
  // Takes `a` by value, so `registered` stays unchanged for the cases that use it later.
  auto then = [&](std::vector<std::uint8_t> a, const std::string& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // `reason` is a piece of the text that the link must report as its failure.
  struct Case {
    const char* name;
    std::string after_head;
    std::vector<std::uint8_t> after_register;
    const char* reason;
  };
  const Case cases[] = {
      {"no upgrade", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {}, "upgrade refused"},
      {"endless head", std::string(kMaxUpgradeHead + 10, 'x'), {}, "too long"},
      {"unknown frame first", ok + header(0x55, 0), {}, "unknown frame type"},
      {"oversized frame first", ok + header(1, 0x7fffffff), {}, "size cap"},
      {"challenge of the wrong size", ok + header(1, 31) + std::string(31, 'c'), {}, "wrong size"},
      {"a Recv instead of the challenge", ok + as_text(encode_recv(NodeId{}, std::vector<std::uint8_t>(5, 1))), {},
       "did not start with a challenge"},
      {"garbage after Register", ok + challenge, {0xff, 1, 2, 3, 4, 5}, "unknown frame type"},
      {"oversized frame once registered", ok + challenge, then(registered, header(5, kMaxPayload + 1)), "size cap"},
      {"a Register from the relay", ok + challenge,
       then(registered, as_text(encode_register(NodeId{}, Signature{}))), "unexpected frame"},
      {"no answer to Ping", ok + challenge, registered, "did not answer a Ping"},
  };
  Runner r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(c.after_head, c.after_register);
    Observer obs;
    ClientLinkOptions options = quick_redial();
    // Only the Ping case shortens these times. Its relay registers the link and then says nothing,
    // so each attempt fails after roughly 1.1 s and two of them fit easily in the wait.
    if (std::string_view(c.reason).find("Ping") != std::string_view::npos) {
      options.ping_interval = 100ms;
      options.response_timeout = 1s;
    }
    auto link = make_link(r, relay.url(), 0x44, obs, options);
    link->start();
    ASSERT_TRUE(obs.wait_failures(2));  // failed, redialled, failed again
    EXPECT_GE(relay.accepted(), 2);
    {
      std::lock_guard lock(obs.mutex);
      EXPECT_NE(obs.failures[0].find(c.reason), std::string::npos) << obs.failures[0];
    }
    EXPECT_EQ(link->last_error(), obs.failures.back());
    // Ends the connection so that serve() gets out of its read and the relay's destructor can
    // join.
    link->close();
  }
}

// Gives these tests their own suite name; `relays_` comes from the base fixture.
class TlsRelay : public TrustedCaTest {};

TEST_F(TlsRelay, HttpsRegistersOnlyWithTheRightNameFromATrustedCa) {
  TestCa stranger("another CA");
  Runner r;
  for (const auto& c : https_cases(stranger)) {
    SCOPED_TRACE(c.name);
    auto relay = relays_.start(c.issued);
    ASSERT_NE(relay->port(), 0);
    Observer obs;
    auto link = make_link(r, "https://localhost:" + std::to_string(relay->port()) + "/", 0x55, obs);
    link->start();
    if (c.registers) {
      ASSERT_TRUE(obs.wait_registrations(1));
      EXPECT_TRUE(relay->wait_line("registered "));
    } else {
      ASSERT_TRUE(obs.wait_failures(1));
      std::lock_guard lock(obs.mutex);
      // The failure must come from the TLS handshake; a link that merely could not connect would
      // not pass.
      EXPECT_NE(obs.failures[0].find("TLS handshake"), std::string::npos) << obs.failures[0];
    }
    link->close();
    // stop() joins the thread that collects the output, so the count below sees every line the
    // relay printed and a 0 is final.
    relay->stop();
    EXPECT_EQ(relay->count("registered "), c.registers ? 1 : 0);
  }
}

}  // namespace
}  // namespace mirel::p2p::relay::test
