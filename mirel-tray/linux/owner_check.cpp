/*
 * Finds out which user owns the server end of a TCP connection by matching address pairs against
 * the kernel's socket tables. Addresses from the socket calls and from the table text are both
 * brought to one 16-byte form with a host-order port, so plain equality can compare them.
 * refuseUnlessOurs repeats the table search for a short time and turns anything but a match with
 * our effective uid into a refusal text.
 */
#include "owner_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace mirel::tray {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<uint32_t> hexWord(std::string_view text) {
  // Eight digits are the most that fit 32 bits, so the shift below cannot lose any.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return value;
}

// "0100007F:3412" (tcp) or 32 hex digits then ":PORT" (tcp6). The kernel prints each 32-bit
// word of the address in host byte order.
std::optional<SocketAddress> parseTableAddress(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = hexWord(text.substr(colon + 1));
  std::string_view ip = text.substr(0, colon);
  if (!port || *port > 0xffff || (ip.size() != 8 && ip.size() != 32)) return std::nullopt;
  SocketAddress address;
  address.port = static_cast<uint16_t>(*port);
  size_t words = ip.size() / 8;
  size_t offset = words == 1 ? 12 : 0;
  // An IPv4 address goes into the last four bytes behind the ::ffff: prefix, the form in which a
  // tcp6 row shows an IPv4 client of a dual-stack listener.
  if (words == 1) address.ip[10] = address.ip[11] = 0xff;
  for (size_t w = 0; w < words; ++w) {
    auto word = hexWord(ip.substr(w * 8, 8));
    if (!word) return std::nullopt;
    uint32_t host = *word;
    // Copying the word in host order undoes the kernel's printing: on a little-endian machine
    // 0100007F is stored as the bytes 7F 00 00 01, which is 127.0.0.1. The port is printed as a
    // plain number and needs no swap, so 3412 is 13330.
    std::memcpy(address.ip.data() + offset + w * 4, &host, 4);
  }
  return address;
}

std::optional<uid_t> ownerFromFiles(const SocketAddress& server, const SocketAddress& client) {
  // Both tables are searched because a listener on an IPv6 socket can serve an IPv4 connection,
  // whose row is then in tcp6.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(path);
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    if (auto uid = ownerInTable(text.str(), server, client)) return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SocketAddress> socketAddress(const sockaddr* address, socklen_t length) {
  SocketAddress out;
  // The length is checked before the cast, so a truncated address is refused and not read past its
  // end.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    out.ip[10] = out.ip[11] = 0xff;
    std::memcpy(out.ip.data() + 12, &in->sin_addr, 4);
    out.port = ntohs(in->sin_port);
    return out;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(out.ip.data(), &in6->sin6_addr, 16);
    out.port = ntohs(in6->sin6_port);
    return out;
  }
  return std::nullopt;
}

std::string addressText(const SocketAddress& address) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(address.ip.data(), kMapped, 12) == 0) {
    inet_ntop(AF_INET, address.ip.data() + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(address.port);
  }
  inet_ntop(AF_INET6, address.ip.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(address.port);
}

std::optional<uid_t> ownerInTable(std::string_view table, const SocketAddress& server, const SocketAddress& client) {
  size_t start = table.find('\n');  // the header line
  while (start != std::string_view::npos && start < table.size()) {
    size_t end = table.find('\n', start + 1);
    std::string line(table.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    // Advanced before any of the continue statements below, or a skipped row would be parsed
    // forever. After a last line without a newline this is npos, which ends the loop.
    start = end;
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    auto l = parseTableAddress(local);
    auto r = parseTableAddress(remote);
    // Both ends must match in this direction. On loopback the client's own socket has a row too,
    // with the addresses swapped, and taking that one would report our own uid whoever serves the
    // connection.
    if (!l || !r || !(*l == server) || !(*r == client)) continue;
    char* endp = nullptr;
    unsigned long value = std::strtoul(uid.c_str(), &endp, 10);
    if (endp == uid.c_str() || *endp != '\0') continue;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

std::optional<std::string> refuseUnlessOurs(const SocketAddress& server, const SocketAddress& client,
                                            int patienceMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  std::optional<uid_t> owner = ownerFromFiles(server, client);
  // Blocks the calling thread, sleeping 5 ms between searches. With a patience of 0 the single
  // search above still counts.
  while (!owner && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    owner = ownerFromFiles(server, client);
  }
  uid_t ours = geteuid();
  // No row at all is a refusal as well; only a row found with our uid lets the connection through.
  if (owner && *owner == ours) return std::nullopt;
  if (!owner) return addressText(server) + " is served by no process this user can identify";
  return addressText(server) + " is served by uid " + std::to_string(*owner) + " (expected " + std::to_string(ours) +
         ")";
}

}  // namespace mirel::tray
