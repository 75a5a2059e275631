/*
 * Compares the whole metrics page with its expected text and runs the address rule over a table of
 * peers. The page test fills some counters and leaves the rest at 0, so it also fixes the order of
 * metrics and labels. A change to a help text, a label or the order of an enum has to be made here
 * too.
 */
#include "chat/gateway/metrics.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

TEST(Metrics, Page) {
  Metrics m;
  m.connections_total = 12;
  m.websockets_total = 3;
  m.bytes_to_server = 4096;
  // 2^40 does not fit in 32 bits, so the page shows 1099511627776 only if the count stays 64 bits
  // wide all the way.
  m.bytes_to_browser = 1ull << 40;
  m.Refused(Refusal::kHost);
  m.Refused(Refusal::kAddress);
  // The second count for the same reason must give 2 under "address", next to 1 under "host" and 0
  // under the reasons never counted.
  m.Refused(Refusal::kAddress);
  m.Closed(Closing::kIdle);
  m.Closed(Closing::kSilent);
  // The open counts 5 and 2 are arguments because Metrics holds totals only; they come out as
  // gauges, which may fall as well as rise.
  EXPECT_EQ(FormatMetrics(m, 5, 2),
            "# HELP chat_web_connections_open Browser connections open, HTTP and WebSocket.\n"
            "# TYPE chat_web_connections_open gauge\n"
            "chat_web_connections_open 5\n"
            "# HELP chat_web_websockets_open Browser WebSockets open.\n"
            "# TYPE chat_web_websockets_open gauge\n"
            "chat_web_websockets_open 2\n"
            "# HELP chat_web_connections_total Browser connections accepted.\n"
            "# TYPE chat_web_connections_total counter\n"
            "chat_web_connections_total 12\n"
            "# HELP chat_web_websockets_total Browser WebSockets opened.\n"
            "# TYPE chat_web_websockets_total counter\n"
            "chat_web_websockets_total 3\n"
            "# HELP chat_web_refused_total Browser connections and requests refused, by reason.\n"
            "# TYPE chat_web_refused_total counter\n"
            "chat_web_refused_total{reason=\"full\"} 0\n"
            "chat_web_refused_total{reason=\"address\"} 2\n"
            "chat_web_refused_total{reason=\"host\"} 1\n"
            "chat_web_refused_total{reason=\"origin\"} 0\n"
            "# HELP chat_web_closed_total WebSockets ended, by first cause, and HTTP connections "
            "the gateway closed.\n"
            "# TYPE chat_web_closed_total counter\n"
            "chat_web_closed_total{reason=\"browser\"} 0\n"
            "chat_web_closed_total{reason=\"browser_lost\"} 0\n"
            "chat_web_closed_total{reason=\"server\"} 0\n"
            "chat_web_closed_total{reason=\"server_lost\"} 0\n"
            "chat_web_closed_total{reason=\"server_unavailable\"} 0\n"
            "chat_web_closed_total{reason=\"too_big\"} 0\n"
            "chat_web_closed_total{reason=\"idle\"} 1\n"
            "chat_web_closed_total{reason=\"stopping\"} 0\n"
            "chat_web_closed_total{reason=\"silent\"} 1\n"
            "chat_web_closed_total{reason=\"evicted\"} 0\n"
            "# HELP chat_web_bytes_total Bytes relayed between browsers and the chat server.\n"
            "# TYPE chat_web_bytes_total counter\n"
            "chat_web_bytes_total{direction=\"to_server\"} 4096\n"
            "chat_web_bytes_total{direction=\"to_browser\"} 1099511627776\n");
}

TEST(Metrics, Allowed) {
  // One entry for each address family, both spelled as inet_ntop writes them, which MetricsAllowed
  // relies on when it compares text.
  const std::vector<std::string> from = {"192.0.2.7", "2001:db8::7"};
  struct Case {
    const char* address;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},         {"127.4.5.6", true},  {"::1", true},
      {"::ffff:127.0.0.1", true},  {"192.0.2.7", true},  {"::ffff:192.0.2.7", true},
      {"2001:db8:0::7", true},     {"192.0.2.8", false}, {"2001:db8::8", false},
      {"::ffff:192.0.2.8", false}, {"10.0.0.1", false},  {"", false},
      {"localhost", false},
  };
  for (const Case& c : cases) {
    // Names the address in a failure's output, since every case shares the one expectation below.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(MetricsAllowed(c.address, from), c.want);
  }
  // With nothing listed only loopback is left, so the address accepted in the table above is
  // refused.
  EXPECT_FALSE(MetricsAllowed("192.0.2.7", {}));
}

}  // namespace
}  // namespace gateway
