/*
 * Checks, mostly with tables of inputs and expected answers, how an origin is made canonical,
 * which pairs of Origin and Host are accepted, which Host names are answered and which names a
 * host table yields. Table rows run under a SCOPED_TRACE of their input, so a failure tells which
 * row broke. The host table and the list of names are passed in as literals, so the results do not
 * depend on the machine that runs the tests.
 */
#include "chat/gateway/origin.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

// A port is dropped only when it is the default of its own scheme: 443 disappears from an https
// origin, while 80 stays on one. The refused rows end in a slash, carry a user name, have an empty
// or six-digit port, or leave the bracket open.
TEST(Origin, Canonical) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"http://chat.example", "http://chat.example"},
      {"HTTP://Chat.Example:8081", "http://chat.example:8081"},
      {"http://chat.example:80", "http://chat.example"},
      {"https://chat.example:443", "https://chat.example"},
      {"https://chat.example:80", "https://chat.example:80"},
      {"http://[::1]:8081", "http://[::1]:8081"},
      {"http://127.0.0.1:8081", "http://127.0.0.1:8081"},
      {"null", nullptr},
      {"", nullptr},
      {"file://", nullptr},
      {"ws://chat.example", nullptr},
      {"http://", nullptr},
      {"http://chat.example/", nullptr},
      {"http://user@chat.example", nullptr},
      {"http://chat.example:", nullptr},
      {"http://chat.example:123456", nullptr},
      {"http://[::1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<std::string> got = CanonicalOrigin(c.in);
    if (c.out == nullptr) {
      // The message is evaluated only when the expectation fails, which is when `got` holds a
      // value, so the dereference is valid there.
      EXPECT_FALSE(got) << *got;
    } else {
      // ASSERT leaves the test at once, because the next line dereferences `got`.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.out);
    }
  }
}

TEST(Origin, Allowed) {
  const std::vector<std::string> none;
  const std::vector<std::string> listed = {"https://chat.example.org"};
  struct Case {
    bool has_origin;
    const char* origin;
    const char* host;
    // A reference, so the vectors above must outlive the table.
    const std::vector<std::string>& allowed;
    bool want;
  } cases[] = {
      // The page this gateway served, however the browser reached it.
      {true, "http://127.0.0.1:8081", "127.0.0.1:8081", none, true},
      {true, "http://LOCALHOST:8081", "localhost:8081", none, true},
      {true, "http://[::1]:8081", "[::1]:8081", none, true},
      {true, "http://chat.example", "chat.example:80", none, true},
      {true, "https://chat.example", "chat.example", none, true},
      // Another page: another host, another port, another scheme's port, a local file.
      {true, "http://evil.example", "chat.example", none, false},
      {true, "http://chat.example:8082", "chat.example:8081", none, false},
      {true, "http://chat.example.evil.example", "chat.example", none, false},
      {true, "https://chat.example", "chat.example:80", none, false},
      {true, "null", "chat.example", none, false},
      {true, "", "chat.example", none, false},
      {true, "http://chat.example", "", none, false},
      // Programs that are not browsers send no Origin.
      {false, "", "chat.example", none, true},
      // Listed origins, besides the page's own.
      {true, "https://chat.example.org", "gateway.internal:8081", listed, true},
      {true, "https://CHAT.example.org:443", "gateway.internal:8081", listed, true},
      {true, "http://chat.example.org", "gateway.internal:8081", listed, false},
      {true, "http://gateway.internal:8081", "gateway.internal:8081", listed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " at " + c.host);
    EXPECT_EQ(OriginAllowed(c.has_origin, c.origin, c.host, c.allowed), c.want);
  }
}

// A name must match as a whole: neither a longer name that begins with a listed one nor one that
// begins with an IP address passes. Brackets are for IPv6 addresses only, so "[chat-box]" fails
// although chat-box is listed, and a port must be a number.
TEST(Origin, HostAllowed) {
  const std::vector<std::string> names = {"chat-box", "chat-box.example.org"};
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"127.0.0.1:8081", true},
      {"192.0.2.7", true},
      {"[::1]:8081", true},
      {"[2001:db8::7]", true},
      {"localhost:8081", true},
      {"LocalHost.:8081", true},
      {"chat-box:8081", true},
      {"CHAT-BOX.example.org", true},
      {"chat-box.example.org.:80", true},
      // A name the machine does not have, such as one an attacker's DNS points here.
      {"attacker.example:8081", false},
      {"chat-box.example.org.attacker.example", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"[chat-box]", false},
      {"[::1", false},
      {"", false},
      {"chat box", false},
      {"chat-box:http", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostAllowed(c.host, names), c.want);
  }
}

TEST(Origin, HostNamesFromTable) {
  const char table[] =
      "127.0.0.1\tlocalhost\n"
      "# 127.0.1.1 old-name\n"
      "127.0.1.1\tChat-Box.example.org. chat-box   # this machine\n"
      "::1 localhost ip6-localhost\n"
      "192.0.2.9 other.example.org other\n";
  // The machine's name stands second on its line but comes first in the result, and once. Its
  // neighbour loses its capitals and final dot; the commented-out line and the lines for other
  // machines add nothing.
  EXPECT_EQ(HostNamesFrom("chat-box", table),
            (std::vector<std::string>{"chat-box", "chat-box.example.org"}));
  // A name missing from the table still yields itself, lower-cased, while an empty one yields an
  // empty list.
  EXPECT_EQ(HostNamesFrom("Lonely", table), (std::vector<std::string>{"lonely"}));
  EXPECT_TRUE(HostNamesFrom("", table).empty());
}

}  // namespace
}  // namespace gateway
