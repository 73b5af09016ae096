// Which senders count as being on a directly attached network, and which service names a
// lookup accepts.
#include "mirel/p2p/mdns/interfaces.hpp"

#include <gtest/gtest.h>

#include "mirel/p2p/mdns/wire.hpp"

namespace mirel::p2p::mdns {
namespace {

using asio::ip::make_address;

TEST(MdnsInterfaces, SendersOnAnAttachedNetworkOfTheArrivalInterfaceOnly) {
  const std::vector<Interface> table = {
      {2, "eth0", true, true, true,
       {{make_address("192.168.1.10"), make_address("255.255.255.0")},
        {make_address("fd00::10"), make_address("ffff:ffff:ffff:ffff::")}}},
      {3, "eth1", true, true, false, {{make_address("10.1.0.1"), make_address("255.255.0.0")}}},
  };
  struct Case {
    const char* sender;
    unsigned index;
    bool expected;
  };
  for (const Case& c : {
           Case{"192.168.1.77", 2, true},
           Case{"192.168.2.77", 2, false},
           Case{"192.168.1.77", 3, false},  // attached, but to another interface
           Case{"10.1.200.3", 3, true},
           Case{"10.2.0.3", 3, false},
           Case{"fd00::99", 2, true},
           Case{"fd00:0:0:1::99", 2, false},
           Case{"fe80::1", 2, true},   // link-local: the link the packet came in on
           Case{"fe80::1", 3, false},  // an interface without IPv6
           Case{"192.168.1.77", 9, false},  // an interface not in the table
       }) {
    SCOPED_TRACE(std::string(c.sender) + " on " + std::to_string(c.index));
    EXPECT_EQ(on_attached_network(table, make_address(c.sender), c.index), c.expected);
  }
}

TEST(MdnsInterfaces, ServiceNames) {
  for (const char* good : {"mirel", "a", "x-1", "abcdefghijklmno", "1a"}) EXPECT_TRUE(valid_service_name(good)) << good;
  for (const char* bad : {"", "-mirel", "mirel-", "mi--rel", "abcdefghijklmnop", "123", "mirel._tcp", "mi rel",
                          "_mirel", "mirél"}) {
    EXPECT_FALSE(valid_service_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace mirel::p2p::mdns
