// Which pages may open the WebSocket. A browser sends the page's origin with every WebSocket
// request and lets any page open one to any host, so without this check a page from anywhere
// could use a visitor's browser (inside a trusted network) to reach the room.
//
// Example:
//   OriginAllowed("http://chat.example:8081", "chat.example:8081", {})   // true: same host
//   OriginAllowed("https://evil.example", "chat.example:8081", {})       // false
#ifndef GATEWAY_ORIGIN_H_
#define GATEWAY_ORIGIN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// An origin as a browser sends it, "scheme://host[:port]" with scheme http or https, made
// canonical: lower-case, the scheme's default port dropped. Nothing when it is not one (a path,
// user information, "null", another scheme, a bad port).
std::optional<std::string> CanonicalOrigin(std::string_view origin);

// Whether a WebSocket request with header Origin `origin` (`has_origin` false when there was
// none) and header Host `host` may be accepted. Allowed: no Origin at all (programs that are
// not browsers; every browser sends one), an origin whose host and port are the Host header's
// (the page this gateway served), and the canonical origins in `allowed`.
bool OriginAllowed(bool has_origin, std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowed);

// Whether the gateway answers a request with header Host `host` ("name[:port]", "[v6][:port]").
// A page on a name its attacker controls can make that name resolve to this gateway (DNS
// rebinding); the browser then sends that name as the Host and as the Origin, so the origin
// check alone passes. Allowed: IP addresses, "localhost", and `names` (lower-case, no final
// dot): the machine's own names and those given with --allow-host. Any case, a final dot and
// any port are accepted. A request without Host (not a browser's) is allowed by the caller.
bool HostAllowed(std::string_view host, const std::vector<std::string>& names);

// The names a host table (/etc/hosts) gives for the machine named `hostname`: every name on a
// line that names it, lower-case, with `hostname` itself first. No lookup leaves the machine.
std::vector<std::string> HostNamesFrom(std::string_view hostname, std::string_view hosts_table);

// HostNamesFrom for this machine: gethostname and /etc/hosts.
std::vector<std::string> MachineHostNames();

}  // namespace gateway

#endif  // GATEWAY_ORIGIN_H_
