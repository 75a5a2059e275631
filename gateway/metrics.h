// The gateway's counts, and their page at /metrics in the text form monitoring systems scrape:
// one "# HELP" and "# TYPE" line per metric, then "name{label="value"} number" lines. Every
// reason is always listed, at 0 until it happens, so that a graph has no gaps.
//
// Example:
//   Metrics m;
//   ++m.refused[static_cast<size_t>(Refusal::kHost)];
//   std::string page = FormatMetrics(m, /*connections_open=*/3, /*websockets_open=*/1);
#ifndef GATEWAY_METRICS_H_
#define GATEWAY_METRICS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// Why a browser's connection or request was refused.
enum class Refusal : size_t {
  kFull,     // as many connections open as the gateway takes (503)
  kAddress,  // as many open from that address as one address may hold (429)
  kHost,     // a host name the gateway does not answer to (403)
  kOrigin,   // a WebSocket from another site's page (403)
  kCount
};

// Why a connection ended: a WebSocket's first cause, or an HTTP connection the gateway closed.
enum class Closing : size_t {
  kBrowser,            // the browser closed the WebSocket
  kBrowserLost,        // the browser's connection failed
  kServer,             // the chat server closed its connection (1012)
  kServerLost,         // the chat server's connection failed (1012)
  kServerUnavailable,  // the chat server could not be reached (1013)
  kTooBig,             // a message over the limit (1009)
  kIdle,               // no byte either way for too long (1001)
  kStopping,           // the gateway stopped (1001)
  kSilent,             // an HTTP connection sent no complete request in time
  kEvicted,            // a silent HTTP connection gave its place to a new one
  kCount
};

struct Metrics {
  uint64_t connections_total = 0;  // browser connections accepted
  uint64_t websockets_total = 0;   // of them, opened as WebSockets
  uint64_t bytes_to_server = 0;    // relayed from browsers to the chat server
  uint64_t bytes_to_browser = 0;   // relayed from the chat server to browsers
  std::array<uint64_t, static_cast<size_t>(Refusal::kCount)> refused{};
  std::array<uint64_t, static_cast<size_t>(Closing::kCount)> closed{};

  void Refused(Refusal r) { ++refused[static_cast<size_t>(r)]; }
  void Closed(Closing c) { ++closed[static_cast<size_t>(c)]; }
};

// The page for /metrics.
std::string FormatMetrics(const Metrics& m, size_t connections_open, size_t websockets_open);

// Whether the peer at `address` (an IP address as text) may read /metrics: loopback always,
// others when listed in `from` (as inet_ntop writes them). An IPv4-mapped IPv6 address counts
// as its IPv4 address.
bool MetricsAllowed(std::string_view address, const std::vector<std::string>& from);

}  // namespace gateway

#endif  // GATEWAY_METRICS_H_
