/*
 * Turns the gateway's counters into the page monitoring systems scrape, and decides which peers
 * may read it. The page grows in one string, a Head for each metric and then its Line samples,
 * with the label tables read by the same index as the counter arrays. The access check first
 * parses the address into bytes, so that loopback and mapped forms are known by value, and then
 * looks up its canonical text in the configured list.
 */
#include "chat/gateway/metrics.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace gateway {
namespace {

// The label values, in the enums' order; part of what dashboards query, so they stay.
constexpr std::string_view kRefusalNames[] = {"full", "address", "host", "origin"};
constexpr std::string_view kClosingNames[] = {
    "browser", "browser_lost", "server",   "server_lost", "server_unavailable",
    "too_big", "idle",         "stopping", "silent",      "evicted"};
// A reason added to an enum without its label stops the build here. The order is not checked: a
// label out of place would still compile and name the wrong count.
static_assert(std::size(kRefusalNames) == static_cast<size_t>(Refusal::kCount));
static_assert(std::size(kClosingNames) == static_cast<size_t>(Closing::kCount));

void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Line(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
  out.append(name).append(labels).append(" ").append(std::to_string(value)).append("\n");
}

}  // namespace

std::string FormatMetrics(const Metrics& m, size_t connections_open, size_t websockets_open) {
  std::string out;
  Head(out, "chat_web_connections_open", "gauge", "Browser connections open, HTTP and WebSocket.");
  Line(out, "chat_web_connections_open", "", connections_open);
  Head(out, "chat_web_websockets_open", "gauge", "Browser WebSockets open.");
  Line(out, "chat_web_websockets_open", "", websockets_open);
  Head(out, "chat_web_connections_total", "counter", "Browser connections accepted.");
  Line(out, "chat_web_connections_total", "", m.connections_total);
  Head(out, "chat_web_websockets_total", "counter", "Browser WebSockets opened.");
  Line(out, "chat_web_websockets_total", "", m.websockets_total);
  Head(out, "chat_web_refused_total", "counter",
       "Browser connections and requests refused, by reason.");
  for (size_t i = 0; i < m.refused.size(); ++i) {
    Line(out, "chat_web_refused_total", "{reason=\"" + std::string(kRefusalNames[i]) + "\"}",
         m.refused[i]);
  }
  Head(out, "chat_web_closed_total", "counter",
       "WebSockets ended, by first cause, and HTTP connections the gateway closed.");
  for (size_t i = 0; i < m.closed.size(); ++i) {
    Line(out, "chat_web_closed_total", "{reason=\"" + std::string(kClosingNames[i]) + "\"}",
         m.closed[i]);
  }
  Head(out, "chat_web_bytes_total", "counter",
       "Bytes relayed between browsers and the chat server.");
  Line(out, "chat_web_bytes_total", "{direction=\"to_server\"}", m.bytes_to_server);
  Line(out, "chat_web_bytes_total", "{direction=\"to_browser\"}", m.bytes_to_browser);
  return out;
}

bool MetricsAllowed(std::string_view address, const std::vector<std::string>& from) {
  std::string text(address);
  unsigned char bytes[16];
  char canonical[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    if (bytes[0] == 127) return true;
  } else if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kLoopback, 16) == 0) return true;
    if (std::memcmp(bytes, kMapped, 12) == 0) {
      if (bytes[12] == 127) return true;
      if (::inet_ntop(AF_INET, bytes + 12, canonical, sizeof canonical) == nullptr) return false;
      return std::find(from.begin(), from.end(), std::string(canonical)) != from.end();
    }
  } else {
    // inet_pton reads numeric addresses only, so an empty text or a name such as localhost ends
    // here.
    return false;
  }
  // Only IPv6 text has a colon, which tells which parse filled the bytes. The list is compared as
  // text, so 2001:db8:0::7 must become 2001:db8::7 first.
  int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_ntop(family, bytes, canonical, sizeof canonical) == nullptr) return false;
  return std::find(from.begin(), from.end(), std::string(canonical)) != from.end();
}

}  // namespace gateway
