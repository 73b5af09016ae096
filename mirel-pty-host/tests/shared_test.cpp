#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "client_queue.hpp"
#include "shared.hpp"

using namespace mirel::pty_host;
using namespace std::chrono_literals;

namespace {

struct Peer {
  UniqueFd host_side;
  UniqueFd client_side;
};

Peer socket_pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

std::shared_ptr<Shared> make_shared_state(size_t ring = 1024) {
  return std::make_shared<Shared>(OutputMasker::create(), std::move(*ScrollbackBuffer::create(ring)));
}

ClientSlot install(Shared&, Peer& peer, uint64_t id) {
  auto writer = ClientWriter::spawn(UniqueFd(::dup(peer.host_side.get())), "t" + std::to_string(id));
  EXPECT_TRUE(writer);
  return ClientSlot{std::move(writer->sender), writer->writer, UniqueFd(::dup(peer.host_side.get())), id};
}

// Reads what arrives within `wait`; stops at end of file.
std::string drain(int fd, std::chrono::milliseconds wait = 300ms) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

const std::string kHiFrame("\x03\x02\0\0\0hi", 7);

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string text(const QueuedFrame& f) { return std::string(reinterpret_cast<const char*>(f.data()), f.size()); }

std::string output_frame(std::string_view payload) {
  std::string f(1, '\x03');
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  return f + std::string(payload);
}

std::vector<std::string> take_all(ClientQueue::Receiver& rx) {
  std::vector<std::string> out;
  while (auto f = rx.try_recv()) out.push_back(text(*f));
  return out;
}

size_t count_frames(const std::string& stream, uint8_t type) {
  size_t n = 0;
  for (size_t pos = 0; pos + 5 <= stream.size();) {
    auto* p = reinterpret_cast<const uint8_t*>(stream.data() + pos);
    uint32_t len = uint32_t{p[1]} | (uint32_t{p[2]} << 8) | (uint32_t{p[3]} << 16) | (uint32_t{p[4]} << 24);
    if (p[0] == type) ++n;
    pos += 5 + len;
  }
  return n;
}


}  // namespace

TEST(Shared, OutputGoesToRingAndOnlyTheCurrentClient) {
  auto shared = make_shared_state();
  Peer a = socket_pair(), b = socket_pair();
  shared->install_client(install(*shared, a, 1));
  shared->install_client(install(*shared, b, 2));  // evicts 1: its connection is shut down
  a.host_side.reset();
  shared->emit_output({reinterpret_cast<const uint8_t*>("hi"), 2});
  EXPECT_EQ(drain(b.client_side.get()), kHiFrame);
  EXPECT_EQ(drain(a.client_side.get()), "");  // end of file, nothing sent
  auto snap = shared->scrollback_frame(FrameType::ScrollbackSnapshot);
  EXPECT_EQ(std::string(snap->begin(), snap->end()), std::string("\x0a\x02\0\0\0hi", 7));
}

TEST(Shared, SendIfCurrentWithOnlyAndRemoval) {
  auto shared = make_shared_state();
  Peer a = socket_pair();
  shared->install_client(install(*shared, a, 7));
  shared->send_if_current(8, FrameType::Pong, {});
  shared->send_if_current(7, FrameType::Pong, {});
  EXPECT_FALSE(shared->remove_if_current(8));
  EXPECT_TRUE(shared->remove_if_current(7));
  EXPECT_FALSE(shared->remove_if_current(7));
  shared->send_if_current(std::nullopt, FrameType::Pong, {});
  a.host_side.reset();
  // Exactly one Pong; removal lets the writer finish what was queued, then it closes.
  EXPECT_EQ(drain(a.client_side.get()), std::string("\x07\0\0\0\0", 5));
}

// A client's frame queue and writer: output coalescing, the frame bound, taken frames left
// alone, one outstanding snapshot per client, and the bounded drain of a removed client.

TEST(ClientQueue, WaitingOutputAbsorbsWhatFollowsUpToItsSize) {
  auto [tx, rx] = ClientQueue::make(8, 8);
  EXPECT_EQ(tx.push_output(bytes("abcde")), ClientQueue::Push::Queued);
  EXPECT_EQ(tx.push_output(bytes("fgh")), ClientQueue::Push::Queued);  // exactly full
  EXPECT_EQ(tx.push_output(bytes("i")), ClientQueue::Push::Queued);    // a new frame
  // A frame of another kind ends coalescing: output after it starts a new frame.
  EXPECT_EQ(tx.push_frame(encode_frame(FrameType::Pong, {})), ClientQueue::Push::Queued);
  EXPECT_EQ(tx.push_output(bytes("j")), ClientQueue::Push::Queued);
  // A run larger than a frame's size is one frame of its own.
  EXPECT_EQ(tx.push_output(bytes("0123456789")), ClientQueue::Push::Queued);
  EXPECT_EQ(take_all(rx), (std::vector<std::string>{output_frame("abcdefgh"), output_frame("i"),
                                                    std::string("\x07\0\0\0\0", 5), output_frame("j"),
                                                    output_frame("0123456789")}));
}

TEST(ClientQueue, FullOnlyWhenEveryPlaceHoldsAFullFrame) {
  auto [tx, rx] = ClientQueue::make(2, 4);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tx.push_output(bytes("x")), ClientQueue::Push::Queued) << i;
  EXPECT_EQ(tx.push_output(bytes("x")), ClientQueue::Push::Full);
  EXPECT_EQ(tx.push_frame(encode_frame(FrameType::Pong, {})), ClientQueue::Push::Full);
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(tx.push_output(bytes("y")), ClientQueue::Push::Queued);
  rx.reset();
  EXPECT_EQ(tx.push_output(bytes("z")), ClientQueue::Push::Closed);
}

TEST(ClientQueue, AFrameTheWriterTookIsNeverChanged) {
  auto [tx, rx] = ClientQueue::make();
  ASSERT_EQ(tx.push_output(bytes("first")), ClientQueue::Push::Queued);
  auto taken = rx.try_recv();
  ASSERT_TRUE(taken);
  const uint8_t* where = taken->data();
  ASSERT_EQ(tx.push_output(bytes("second")), ClientQueue::Push::Queued);
  ASSERT_EQ(tx.push_output(bytes("third")), ClientQueue::Push::Queued);
  EXPECT_EQ(taken->data(), where);
  EXPECT_EQ(text(*taken), output_frame("first"));
  EXPECT_EQ(take_all(rx), std::vector<std::string>{output_frame("secondthird")});
}

TEST(ClientQueue, OneSnapshotOutstandingUntilWritten) {
  auto [tx, rx] = ClientQueue::make();
  ASSERT_TRUE(tx.claim_snapshot());
  EXPECT_FALSE(tx.claim_snapshot());
  ASSERT_EQ(tx.push_frame(encode_frame(FrameType::ScrollbackSnapshot, {}), true), ClientQueue::Push::Queued);
  auto f = rx.try_recv();
  ASSERT_TRUE(f && f->snapshot());
  EXPECT_FALSE(tx.claim_snapshot());  // taken but not yet written
  rx.snapshot_written();
  EXPECT_TRUE(tx.claim_snapshot());
  tx.release_snapshot();
  EXPECT_TRUE(tx.claim_snapshot());
}

// A removed client that neither reads nor closes: its writer writes what it can for the
// drain period, then shuts the connection down and ends.
TEST(ClientWriter, RemovedClientGetsABoundedDrain) {
  Peer p = socket_pair();
  auto [tx, rx] = ClientQueue::make();
  auto state = std::make_shared<WriterState>();
  std::thread writer([&, rx = std::move(rx)]() mutable {
    writer_loop(std::move(p.host_side), std::move(rx), state, DrainBound{300ms, 30s});
  });
  std::string chunk(60000, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_EQ(tx.push_output(bytes(chunk)), ClientQueue::Push::Queued);
  EXPECT_FALSE(state->wait_for(200ms));  // blocked on the full socket, still the client's
  tx.reset();                             // removed: the drain period starts
  EXPECT_TRUE(state->wait_for(30s));
  writer.join();
  // What the socket held arrives, then end of file: the connection was shut down.
  std::string got = drain(p.client_side.get(), 10s);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 64u * chunk.size());
  char c;
  EXPECT_EQ(::recv(p.client_side.get(), &c, 1, MSG_DONTWAIT), 0);
}

namespace {

std::shared_ptr<Shared> shared_with_client(Peer& peer, size_t ring = 1024) {
  auto shared = std::make_shared<Shared>(OutputMasker::create(), std::move(*ScrollbackBuffer::create(ring)));
  auto writer = ClientWriter::spawn(UniqueFd(::dup(peer.host_side.get())), "q");
  EXPECT_TRUE(writer);
  shared->install_client(ClientSlot{std::move(writer->sender), writer->writer, UniqueFd(::dup(peer.host_side.get())), 1});
  peer.host_side.reset();
  return shared;
}

}  // namespace

// A client that stops reading is evicted only once 256 coalesced frames (about 16 MiB)
// wait for it, not after 256 small runs of output.
TEST(Shared, ClientThatStopsReadingIsEvictedAfter256CoalescedFrames) {
  Peer p = socket_pair();
  auto shared = shared_with_client(p);
  std::string run(180, 'y');
  size_t emitted = 0;
  while (shared->has_current() && emitted < 64u * 1024 * 1024) {
    shared->emit_output(bytes(run));
    emitted += run.size();
  }
  EXPECT_FALSE(shared->has_current());
  EXPECT_GE(emitted, kClientQueueFrames * (kCoalescedOutputBytes - run.size()));
  EXPECT_LE(emitted, kClientQueueFrames * kCoalescedOutputBytes + 8u * 1024 * 1024);
}

// Snapshot requests that the client does not read cost one copy of the ring, not one per
// request: a second request while one is outstanding is answered by it.
TEST(Shared, SnapshotRequestsWhileOneIsOutstandingAreCoalesced) {
  Peer p = socket_pair();
  auto shared = shared_with_client(p, 4096);
  std::string run(4096, 'z');
  // Enough output to block the writer on the socket, which the client does not read yet.
  for (int i = 0; i < 256; ++i) shared->emit_output(bytes(run));
  for (int i = 0; i < 40; ++i) shared->send_snapshot();
  ASSERT_TRUE(shared->has_current());
  shared->take_current();  // lets the writer end once it has written what is queued
  std::string got = drain(p.client_side.get(), 2s);
  EXPECT_EQ(count_frames(got, 10), 1u);
  EXPECT_EQ(count_frames(got, 3) > 0, true);
}
