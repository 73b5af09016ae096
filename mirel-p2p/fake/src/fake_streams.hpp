// The two halves of a fake stream; side is the index of the owning connection side.
#pragma once

#include "fake_state.hpp"

namespace mirel::p2p::fake {

class FakeSendStream final : public SendStream {
 public:
  FakeSendStream(std::shared_ptr<NetState> net, std::shared_ptr<LinkState> link, std::shared_ptr<StreamState> stream,
                 int side)
      : net_(std::move(net)), link_(std::move(link)), stream_(std::move(stream)), side_(side) {}
  ~FakeSendStream() override;

  std::uint64_t id() const override { return stream_->id; }
  asio::awaitable<std::expected<void, WriteError>> write_all(Bytes data) override;
  std::expected<void, WriteError> finish() override;
  void reset(std::uint64_t code) override;

 private:
  std::shared_ptr<NetState> net_;
  std::shared_ptr<LinkState> link_;
  std::shared_ptr<StreamState> stream_;
  int side_;
};

class FakeRecvStream final : public RecvStream {
 public:
  FakeRecvStream(std::shared_ptr<NetState> net, std::shared_ptr<LinkState> link, std::shared_ptr<StreamState> stream,
                 int side)
      : net_(std::move(net)), link_(std::move(link)), stream_(std::move(stream)), side_(side) {}
  ~FakeRecvStream() override;

  std::uint64_t id() const override { return stream_->id; }
  asio::awaitable<std::expected<void, ReadError>> read_exact(std::span<std::uint8_t> buffer) override;
  asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read_some(
      std::span<std::uint8_t> buffer) override;
  void stop(std::uint64_t code) override;

 private:
  // Why reading cannot go on (under the network's lock), if it cannot.
  std::optional<ReadError> read_failure_locked() const;

  std::shared_ptr<NetState> net_;
  std::shared_ptr<LinkState> link_;
  std::shared_ptr<StreamState> stream_;
  int side_;
};

// Queues the stream for the peer's accept_bi, once.
void announce_locked(LinkState& link, const std::shared_ptr<StreamState>& stream);

BiStream make_bi_stream(const std::shared_ptr<NetState>& net, const std::shared_ptr<LinkState>& link,
                        const std::shared_ptr<StreamState>& stream, int side);

}  // namespace mirel::p2p::fake
