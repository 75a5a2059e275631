/*
 * Runs ParseOptions over whole command lines and checks the fields it fills or the error it sets.
 * Good lines cover the defaults, both ways of giving a value and the spelling each value is stored
 * in. Bad lines share one table, where each must give no options and an error under the program's
 * name.
 */
#include "chat/gateway/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace gateway {
namespace {

// ParseOptions starts at argv[1], so the program's name goes in front. The array has no null at
// its end; the count alone bounds the reading.
std::optional<Options> Parse(std::vector<const char*> args, std::string* error) {
  args.insert(args.begin(), "chat-web");
  return ParseOptions(static_cast<int>(args.size()), args.data(), error);
}

TEST(Options, Defaults) {
  std::string error;
  std::optional<Options> o = Parse({}, &error);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->listen_host, "");
  EXPECT_EQ(o->listen_port, 8081);
  EXPECT_EQ(o->server_host, "localhost");
  EXPECT_EQ(o->server_port, 8080);
  EXPECT_EQ(o->web_root, "");
  EXPECT_TRUE(o->allow_origins.empty());
  EXPECT_TRUE(o->allow_hosts.empty());
  EXPECT_EQ(o->max_per_address, 64u);
  EXPECT_TRUE(o->metrics_from.empty());
  EXPECT_FALSE(o->help);
}

TEST(Options, Values) {
  std::string error;
  // Mixes values after a space with values after an equals sign, and gives --allow-origin in both
  // forms to show that the list grows in order.
  std::optional<Options> o =
      Parse({"--listen", "127.0.0.1:0", "--server=[::1]:9000", "--web-root", "/srv/www",
             "--allow-origin", "HTTPS://Chat.Example:443", "--allow-origin=http://a.example:8000"},
            &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->listen_host, "127.0.0.1");
  EXPECT_EQ(o->listen_port, 0);
  EXPECT_EQ(o->server_host, "::1");
  EXPECT_EQ(o->server_port, 9000);
  EXPECT_EQ(o->web_root, "/srv/www");
  // Port 443 is the default for https and is dropped along with the capitals; 8000 is not the
  // default for http, so it stays.
  EXPECT_EQ(o->allow_origins,
            (std::vector<std::string>{"https://chat.example", "http://a.example:8000"}));

  // The name loses its capitals and final dot, and the long form of the IPv6 loopback is stored as
  // ::1.
  o = Parse({"--allow-host", "Chat.Example.org.", "--allow-host=box", "--max-per-address", "1",
             "--metrics-from", "192.0.2.7", "--metrics-from=0:0::0:1"},
            &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->allow_hosts, (std::vector<std::string>{"chat.example.org", "box"}));
  EXPECT_EQ(o->max_per_address, 1u);
  EXPECT_EQ(o->metrics_from, (std::vector<std::string>{"192.0.2.7", "::1"}));
  // The largest limit that seven digits can hold; 10000000, one more, is among the bad lines
  // further down.
  o = Parse({"--max-per-address", "9999999"}, &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->max_per_address, 9999999u);
}

TEST(Options, ListenForms) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {":8081", "", 8081},
      {"[::1]:0", "::1", 0},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"[::]:80", "::", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    std::optional<Options> o = Parse({"--listen", c.text}, &error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->listen_host, c.host);
    EXPECT_EQ(o->listen_port, c.port);
  }
}

TEST(Options, BadCommandLines) {
  // Each entry is a whole command line. Some fail late: ::1:8081 splits into ::1 and 8081 and is
  // refused for its missing brackets, and localhost:8081 splits well but is not an address.
  std::vector<std::vector<const char*>> cases = {
      {"--bogus"},
      {"extra"},
      {"--listen"},
      {"--listen", "8081"},
      {"--listen", "localhost:8081"},  // an address, not a name: what to bind is then plain
      {"--listen", "::1:8081"},
      {"--listen", "127.0.0.1:65536"},
      {"--listen", "127.0.0.1:-1"},
      {"--listen", "127.0.0.1:"},
      {"--server", "localhost:0"},
      {"--server", ":8080"},
      {"--server", "local host:8080"},
      {"--server", "[localhost]:8080"},
      {"--web-root="},
      {"--allow-origin", "*"},
      {"--allow-origin", "null"},
      {"--allow-origin", "ftp://a.example"},
      {"--allow-origin", "http://a.example/path"},
      {"--allow-origin", "http://user@a.example"},
      {"--allow-origin", "http://a.example:99999"},
      {"--allow-host", ""},
      {"--allow-host", "a.example:8081"},
      {"--allow-host", "127.0.0.1"},
      {"--allow-host", "*.example"},
      {"--max-per-address", "0"},
      {"--max-per-address", "-1"},
      {"--max-per-address", "10000000"},
      {"--max-per-address", "many"},
      {"--metrics-from", "localhost"},
      {"--metrics-from", "192.0.2.0/24"},
  };
  for (const auto& args : cases) {
    std::string trace;
    for (const char* a : args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    // Fresh for each case, so a message left by an earlier one cannot satisfy the check below.
    std::string error;
    EXPECT_FALSE(Parse(args, &error));
    // A search that may only start at position 0 asks whether the message begins with this text.
    EXPECT_EQ(error.rfind("chat-web: ", 0), 0u) << error;
  }
}

// Parsing succeeds and only sets the flag; printing the usage is left to the caller.
TEST(Options, Help) {
  std::string error;
  std::optional<Options> o = Parse({"--help"}, &error);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->help);
}

}  // namespace
}  // namespace gateway
