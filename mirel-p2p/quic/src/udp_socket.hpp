// The endpoint's UDP socket: batched receive (recvmmsg) and batched send (one sendmsg with
// UDP_SEGMENT carrying many equal-sized packets, or sendmmsg where GSO is refused).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "mirel/support/error.hpp"

namespace mirel::p2p::quic::detail {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* addr() { return reinterpret_cast<sockaddr*>(&storage); }
  bool operator==(const SockAddr& o) const;
};

// A run of packets for one destination: all segments but the last have `segment` bytes.
struct SendBatch {
  SockAddr dest;
  std::vector<uint8_t> data;
  size_t segment = 0;
  size_t count = 0;
  size_t sent_offset = 0;  // bytes already handed to the kernel

  static SendBatch single(const SockAddr& dest, std::span<const uint8_t> packet) {
    return SendBatch{dest, std::vector<uint8_t>(packet.begin(), packet.end()), packet.size(), 1, 0};
  }
};

struct RecvSlot {
  std::vector<uint8_t> buf;
  SockAddr from;
  size_t len = 0;
};

class UdpSocket {
 public:
  static std::expected<UdpSocket, support::Error> bind(const SockAddr& addr, bool try_gso);
  UdpSocket() = default;
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  ~UdpSocket();

  int fd() const { return fd_; }
  int family() const { return family_; }
  SockAddr local() const;

  // Receives up to slots.size() datagrams without blocking; returns how many arrived.
  size_t recv_batch(std::span<RecvSlot> slots);
  // Sends what is left of the batch; false when the socket would block (the batch keeps
  // its progress). Hard errors drop the batch (UDP is lossy; QUIC recovers).
  bool send(SendBatch& batch);
  // The destination form this socket needs (IPv4 mapped into IPv6 on a dual-stack socket).
  SockAddr to_wire(const SockAddr& a) const;
  // The plain form of an address received on this socket.
  SockAddr from_wire(const SockAddr& a) const;

 private:
  int fd_ = -1;
  int family_ = 0;
  bool gso_ = false;
};

}  // namespace mirel::p2p::quic::detail
