/*
 * Checks how addresses are read from text and written back, which of them count as loopback, and
 * in which order a resolved list is tried. Expected results are compared as text, and Literal
 * turns address text into endpoints for the tests that start from a parsed one.
 */
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/resolve.h"

namespace {

using Velbrook::Endpoint;
using Velbrook::InterleaveFamilies;
using Velbrook::ParseAddressLiteral;

// Records a failed parse with EXPECT and returns the endpoint all the same, since ASSERT cannot be
// used in a function that returns a value.
Endpoint Literal(const std::string& text) {
  Endpoint endpoint;
  EXPECT_TRUE(ParseAddressLiteral(text, endpoint)) << text;
  return endpoint;
}

TEST(ParseAddressLiteral, ReadsBothFamiliesAndNeverAName) {
  struct Case {
    const char* host;
    bool literal;
    int family;
    const char* text;
  };
  const Case cases[] = {
      {"192.0.2.1", true, AF_INET, "192.0.2.1"},
      {"127.1", true, AF_INET, "127.0.0.1"},  // as inet_addr reads it
      {"::1", true, AF_INET6, "::1"},
      {"2001:DB8:0:0::1", true, AF_INET6, "2001:db8::1"},
      {"::ffff:192.0.2.1", true, AF_INET6, "::ffff:192.0.2.1"},
      {"fe80::1%1", true, AF_INET6, "fe80::1"},
      {"255.255.255.255", false, 0, ""},  // INADDR_NONE: goes to the resolver
      {"mail.example.org", false, 0, ""},
      {"[::1]", false, 0, ""},
      {"2001:db8::g", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Endpoint endpoint;
    // A wrong result ends the test here, as the family and text below mean something only after a
    // successful parse.
    ASSERT_EQ(ParseAddressLiteral(c.host, endpoint), c.literal);
    if (!c.literal) continue;
    EXPECT_EQ(endpoint.Family(), c.family);
    EXPECT_EQ(endpoint.Text(), c.text);
  }
}

TEST(Endpoint, WritesItsAddressForPeopleAndForHelo) {
  struct Case {
    const char* host;
    const char* where;
    const char* literal;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1 port 70", "[192.0.2.1]"},
      {"2001:db8::1", "2001:db8::1 port 70", "[IPv6:2001:db8::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Endpoint endpoint = Literal(c.host);
    endpoint.SetPort(65536 + 70);  // the low 16 bits, as for any port
    EXPECT_EQ(endpoint.Port(), 70);
    EXPECT_EQ(endpoint.Where(), c.where);
    EXPECT_EQ(endpoint.Literal(), c.literal);
  }
}

TEST(Endpoint, LoopbackIsThisMachineAlone) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},         {"127.255.0.9", true}, {"128.0.0.1", false},
      {"10.0.0.1", false},         {"::1", true},         {"::", false},
      {"::ffff:127.0.0.1", false}, {"::2", false},        {"fe80::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Literal(c.host).IsLoopback(), c.loopback);
  }
}

TEST(InterleaveFamilies, AlternatesFromTheFirstAddressFamilyInTheResolversOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> resolved;
    std::vector<const char*> tried;
  };
  // The first address sets the leading family, and each family keeps its own order. With three
  // IPv6 and two IPv4 addresses the turns go 6, 4, 6, 4, and the IPv6 address left over comes
  // last.
  const Case cases[] = {
      {"none", {}, {}},
      {"one family", {"192.0.2.1", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}},
      {"IPv6 first",
       {"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1", "192.0.2.2"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2", "2001:db8::3"}},
      {"IPv4 first",
       {"192.0.2.1", "2001:db8::1", "192.0.2.2"},
       {"192.0.2.1", "2001:db8::1", "192.0.2.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Endpoint> resolved;
    for (const char* host : c.resolved) resolved.push_back(Literal(host));
    std::vector<std::string> tried;
    for (const Endpoint& endpoint : InterleaveFamilies(resolved)) tried.push_back(endpoint.Text());
    // The expected entries become std::string so that characters are compared, not pointers.
    EXPECT_EQ(tried, std::vector<std::string>(c.tried.begin(), c.tried.end()));
  }
}

}  // namespace
