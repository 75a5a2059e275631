// chat-web's command line: where it listens, where the chat server is, which folder it serves
// and which other origins may open the WebSocket.
//
// Example:
//   std::string error;
//   std::optional<gateway::Options> options = gateway::ParseOptions(argc, argv, &error);
//   if (!options) { std::cerr << error << '\n' << gateway::kUsage; return 2; }
#ifndef GATEWAY_OPTIONS_H_
#define GATEWAY_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

constexpr uint16_t kDefaultListenPort = 8081;
// A browser opens about six connections to one host; a household or an office behind one
// address has a few browsers, each with a few tabs.
constexpr size_t kDefaultMaxPerAddress = 64;

struct Options {
  // An IP address (no brackets), or empty for every address, IPv4 and IPv6.
  std::string listen_host;
  uint16_t listen_port = kDefaultListenPort;  // 0 takes an ephemeral port
  std::string server_host = "localhost";      // a name or an IP address, no brackets
  uint16_t server_port = 8080;
  std::string web_root;  // empty: the installed page's folder
  // Origins besides the page's own host that may open the WebSocket, as "scheme://host[:port]",
  // lower-case, without the scheme's default port.
  std::vector<std::string> allow_origins;
  // Host names the gateway answers to besides IP addresses, localhost and the machine's own
  // names: lower-case, without a final dot.
  std::vector<std::string> allow_hosts;
  // Browser connections open at once from one address.
  size_t max_per_address = kDefaultMaxPerAddress;
  // Peers besides loopback that may read /metrics: IP addresses as inet_ntop writes them.
  std::vector<std::string> metrics_from;
  bool help = false;
  bool version = false;
};

extern const char kUsage[];

// Reads `argv[1..argc)`. Options take their value as the next argument or after '='. On a bad
// command line gives nothing and sets `*error` to one line saying what is wrong.
std::optional<Options> ParseOptions(int argc, const char* const* argv, std::string* error);

// "HOST:PORT", "[V6]:PORT" or ":PORT" -> host (brackets removed, may be empty) and port.
// False on anything else, on a port out of range, or on a port of 0 unless `allow_zero`.
bool SplitHostPort(std::string_view text, bool allow_zero, std::string* host, uint16_t* port);

}  // namespace gateway

#endif  // GATEWAY_OPTIONS_H_
