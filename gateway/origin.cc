/*
 * Decides whether a request's Host and a WebSocket's Origin are ones the gateway answers to, and
 * gathers the machine's own names for the Host check. Both checks split the text with
 * SplitAuthority and test its characters before comparing. Origins are compared as canonical text,
 * lower-case and without the scheme's default port, so the allowed list must hold that form. Host
 * names are compared without their port or one final dot, against a list that must be lower-case.
 */
#include "chat/gateway/origin.h"

#include <arpa/inet.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace gateway {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty text is not a number here, so a colon with no port after it is malformed.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "host[:port]" / "[v6][:port]" into host and port text (empty when absent). False when
// the form is wrong.
bool SplitAuthority(std::string_view authority, std::string_view* host, std::string_view* port) {
  if (authority.empty()) return false;
  size_t host_end;
  if (authority.front() == '[') {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos || host_end == 1) return false;
    // Steps past the closing bracket so that the host keeps both: [::1]:8081 gives [::1] and 8081.
    // HostCharsOk and HostAllowed tell IPv6 by the opening one.
    ++host_end;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
    // Refuses a missing host, as in :8080, and with it an IPv6 address such as ::1 written without
    // brackets.
    if (host_end == 0) return false;
  }
  *host = authority.substr(0, host_end);
  std::string_view rest = authority.substr(host_end);
  *port = {};
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  *port = rest.substr(1);
  // The order matters: std::stoul runs only on one to five digits, so it can neither throw nor
  // overflow.
  return AllDigits(*port) && port->size() <= 5 && std::stoul(std::string(*port)) <= 65535;
}

// Needs the non-empty host that SplitAuthority gives, since it reads the first character
// unchecked. Slashes and at signs fail here, which is how an origin with a path or a user name is
// refused.
bool HostCharsOk(std::string_view host) {
  if (host.front() == '[') {
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// "host[:port]" with the given scheme's default port dropped; nothing when malformed.
std::optional<std::string> CanonicalAuthority(std::string_view authority, std::string_view scheme) {
  std::string_view host, port;
  if (!SplitAuthority(authority, &host, &port) || !HostCharsOk(host)) return std::nullopt;
  std::string out = Lower(host);
  if (!port.empty()) {
    // Reading the port as a number also drops leading zeros, so 0443 counts as 443 and goes away
    // under https.
    unsigned long n = std::stoul(std::string(port));
    bool default_port = (scheme == "http" && n == 80) || (scheme == "https" && n == 443);
    if (!default_port) {
      out += ':';  // in two steps: g++ 12 warns falsely on ":" + string
      out += std::to_string(n);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> CanonicalOrigin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = Lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::optional<std::string> authority = CanonicalAuthority(origin.substr(sep + 3), scheme);
  if (!authority) return std::nullopt;
  return scheme + "://" + *authority;
}

bool OriginAllowed(bool has_origin, std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowed) {
  // A missing origin differs from an empty one: the first passes here, the second is malformed and
  // is refused below.
  if (!has_origin) return true;
  std::optional<std::string> canonical = CanonicalOrigin(origin);
  if (!canonical) return false;  // "null" (sandboxed or local pages) and anything malformed
  if (std::find(allowed.begin(), allowed.end(), *canonical) != allowed.end()) return true;
  // Same host: the origin's authority against the Host header read with the origin's scheme,
  // so that "Host: chat.example:80" matches "http://chat.example".
  std::string_view scheme = std::string_view(*canonical).substr(0, canonical->find(':'));
  std::optional<std::string> host_authority = CanonicalAuthority(host, scheme);
  return host_authority && *canonical == std::string(scheme) + "://" + *host_authority;
}

// A port has to be well formed but is not compared with anything. Numeric addresses and localhost
// pass whatever the list holds.
bool HostAllowed(std::string_view host, const std::vector<std::string>& names) {
  std::string_view name, port;
  if (!SplitAuthority(host, &name, &port) || !HostCharsOk(name)) return false;
  unsigned char address[16];
  if (name.front() == '[') {
    // inet_pton takes the address without brackets. It also settles what HostCharsOk lets through,
    // such as [:::].
    std::string inner(name.substr(1, name.size() - 2));
    return ::inet_pton(AF_INET6, inner.c_str(), address) == 1;
  }
  std::string lower = Lower(name);
  if (lower.size() > 1 && lower.back() == '.') lower.pop_back();
  if (::inet_pton(AF_INET, lower.c_str(), address) == 1) return true;
  if (lower == "localhost") return true;
  return std::find(names.begin(), names.end(), lower) != names.end();
}

std::vector<std::string> HostNamesFrom(std::string_view hostname, std::string_view hosts_table) {
  std::vector<std::string> names;
  std::string self = Lower(hostname);
  if (self.empty()) return names;
  // The machine's own name goes in first, so it is in the result even when the table does not
  // mention it.
  names.push_back(self);
  std::istringstream lines{std::string(hosts_table)};
  std::string line;
  while (std::getline(lines, line)) {
    // Without a # find gives npos, and substr then keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address, field;
    // The first field is the address and is not used. A blank line leaves no names and is skipped
    // below.
    fields >> address;
    std::vector<std::string> line_names;
    while (fields >> field) {
      if (field.size() > 1 && field.back() == '.') field.pop_back();
      line_names.push_back(Lower(field));
    }
    if (std::find(line_names.begin(), line_names.end(), self) == line_names.end()) continue;
    for (const std::string& n : line_names) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  return names;
}

std::vector<std::string> MachineHostNames() {
  char name[HOST_NAME_MAX + 1] = {};
  // The size passed leaves out the last byte of the zeroed array, so the name ends in a null even
  // when it fills the rest.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::ifstream file("/etc/hosts");
  std::stringstream table;
  // If the file cannot be opened the table stays empty, and the result is the hostname alone.
  table << file.rdbuf();
  return HostNamesFrom(name, table.str());
}

}  // namespace gateway
