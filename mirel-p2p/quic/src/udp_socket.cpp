/*
 * Wraps one non-blocking datagram descriptor, owned by a single object and handed on by move. bind
 * sets the options before it binds and probes whether the kernel cuts large sends into segments;
 * the answer stays in gso_, which send clears when segmentation is refused. send records its
 * progress in the SendBatch, so a blocked batch can be passed in again. It maps the destination
 * itself through to_wire, while recv_batch leaves source addresses as the kernel gave them, for
 * from_wire to turn back.
 */
#include "udp_socket.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <string.h>
#include <unistd.h>

#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace mirel::p2p::quic::detail {

using support::Error;

// Compares raw bytes, port and IPv6 scope included, so an IPv4 address and its IPv6-mapped form
// differ until from_wire or to_wire brings them to one form.
bool SockAddr::operator==(const SockAddr& o) const {
  return len == o.len && std::memcmp(&storage, &o.storage, len) == 0;
}

std::expected<UdpSocket, Error> UdpSocket::bind(const SockAddr& addr, bool try_gso) {
  int family = addr.addr()->sa_family;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::from_errno("socket", errno));
  UdpSocket s;
  s.fd_ = fd;
  s.family_ = family;
  int on = 1, off = 0;
  if (family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(addr.addr());
    // Only the wildcard serves both families; a specific IPv6 address stays IPv6-only.
    int v6only = IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr) ? off : on;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  int bufsize = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  // Path MTU discovery is QUIC's own: the kernel must not fragment.
  if (family == AF_INET) {
    int pmtu = IP_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  } else {
    // A dual-stack socket also sends IPv4 packets, which obey the IPv4 option, so both are set.
    int pmtu = IPV6_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  // s already owns fd, so this early return closes it; the error is built from errno before that
  // close can change it.
  if (::bind(fd, addr.addr(), addr.len) != 0) return std::unexpected(Error::from_errno("bind", errno));
  if (try_gso) {
    // Setting a size tells whether the option is supported. The zero that follows clears it again,
    // since a socket-wide size would apply to plain sends too; send passes the size per message
    // instead.
    int seg = 1200;
    s.gso_ = ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
    if (s.gso_) {
      seg = 0;
      ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg);
    }
  }
  return s;
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_), family_(o.family_), gso_(o.gso_) { o.fd_ = -1; }
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    family_ = o.family_;
    gso_ = o.gso_;
    o.fd_ = -1;
  }
  return *this;
}
UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

SockAddr UdpSocket::local() const {
  SockAddr a;
  a.len = sizeof a.storage;
  ::getsockname(fd_, a.addr(), &a.len);
  return a;
}

SockAddr UdpSocket::to_wire(const SockAddr& a) const {
  if (family_ != AF_INET6 || a.addr()->sa_family != AF_INET) return a;
  const auto* in = reinterpret_cast<const sockaddr_in*>(a.addr());
  SockAddr out;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out.addr());
  in6->sin6_family = AF_INET6;
  in6->sin6_port = in->sin_port;
  in6->sin6_addr.s6_addr[10] = 0xff;
  in6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&in6->sin6_addr.s6_addr[12], &in->sin_addr, 4);
  out.len = sizeof(sockaddr_in6);
  return out;
}

SockAddr UdpSocket::from_wire(const SockAddr& a) const {
  if (a.addr()->sa_family != AF_INET6) return a;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.addr());
  if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return a;
  SockAddr out;
  auto* in = reinterpret_cast<sockaddr_in*>(out.addr());
  in->sin_family = AF_INET;
  in->sin_port = in6->sin6_port;
  std::memcpy(&in->sin_addr, &in6->sin6_addr.s6_addr[12], 4);
  out.len = sizeof(sockaddr_in);
  return out;
}

size_t UdpSocket::recv_batch(std::span<RecvSlot> slots) {
  constexpr size_t kMax = 64;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  // At most 64 datagrams per call, so a longer span needs further calls. An error gives 0, the
  // same as an empty queue.
  size_t n = std::min(slots.size(), kMax);
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {slots[i].buf.data(), slots[i].buf.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = slots[i].from.addr();
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got;
  do {
    got = ::recvmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  for (int i = 0; i < got; ++i) {
    slots[i].len = msgs[i].msg_len;
    slots[i].from.len = msgs[i].msg_hdr.msg_namelen;
    // A truncated datagram is not a QUIC packet we could use.
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) slots[i].len = 0;
  }
  // Truncated datagrams are counted too, so the caller must expect slots whose len is 0.
  return static_cast<size_t>(got);
}

bool UdpSocket::send(SendBatch& b) {
  SockAddr dest = to_wire(b.dest);
  while (b.sent_offset < b.data.size()) {
    size_t left = b.data.size() - b.sent_offset;
    // Rounds up, so segment must not be 0 while data is left: 3000 bytes at 1200 give 4199 / 1200
    // = 3 segments.
    size_t segs_left = (left + b.segment - 1) / b.segment;
    if (gso_ && segs_left > 1) {
      iovec iov{b.data.data() + b.sent_offset, left};
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr msg{};
      msg.msg_name = const_cast<sockaddr*>(dest.addr());
      msg.msg_namelen = dest.len;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = IPPROTO_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(b.segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      ssize_t rv;
      do {
        rv = ::sendmsg(fd_, &msg, 0);
      } while (rv < 0 && errno == EINTR);
      if (rv >= 0) {
        b.sent_offset = b.data.size();
        break;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
        gso_ = false;  // the device or kernel refuses segmentation: fall back for good
        // sent_offset has not moved, so the same bytes go out through sendmmsg below.
        continue;
      }
      b.sent_offset = b.data.size();  // unreachable destination and the like: drop
      break;
    }
    constexpr size_t kMax = 64;
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    size_t n = std::min(segs_left, kMax);
    size_t off = b.sent_offset;
    for (size_t i = 0; i < n; ++i) {
      size_t len = std::min(b.segment, b.data.size() - off);
      iov[i] = {b.data.data() + off, len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(dest.addr());
      msgs[i].msg_hdr.msg_namelen = dest.len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      off += len;
    }
    int rv;
    do {
      rv = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), 0);
    } while (rv < 0 && errno == EINTR);
    if (rv < 0) {
      // sendmmsg reports an error only if its first message failed, so nothing of this round was
      // sent and sent_offset is still right.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      b.sent_offset = b.data.size();
      break;
    }
    // Fewer than n may have gone: with lengths 1200, 1200, 600 and rv = 2 the offset becomes 2400
    // and the loop retries the last 600.
    for (int i = 0; i < rv; ++i) b.sent_offset += iov[i].iov_len;
  }
  return true;
}

}  // namespace mirel::p2p::quic::detail
