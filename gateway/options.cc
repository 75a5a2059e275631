/*
 * Reads the command line into an Options, checking each value as it comes and stopping at the
 * first bad one with a message. Hosts, origins and addresses are brought to one spelling here,
 * because the request checks later compare them as plain text. An option that holds one value
 * keeps the last one given, while the repeatable ones add to their lists.
 */
#include "chat/gateway/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "chat/gateway/origin.h"

namespace gateway {

const char kUsage[] =
    "usage: chat-web [--listen ADDR:PORT] [--server HOST:PORT] [--web-root DIR]\n"
    "                [--allow-origin ORIGIN]... [--allow-host NAME]...\n"
    "                [--max-per-address N] [--metrics-from ADDR]... [--help] [--version]\n"
    "Serves the chat page and carries each browser's WebSocket at /ws to the chat server.\n"
    "  --listen ADDR:PORT     where browsers connect (default :8081, every IPv4 and IPv6\n"
    "                         address; [::1]:8081 for IPv6, port 0 for any free port)\n"
    "  --server HOST:PORT     the chat server (default localhost:8080)\n"
    "  --web-root DIR         the page's files (default: the installed page)\n"
    "  --allow-origin ORIGIN  also accept WebSockets from pages of ORIGIN, such as\n"
    "                         https://chat.example.org (repeatable; by default only pages\n"
    "                         from the host the browser connected to)\n"
    "  --allow-host NAME      also answer requests for host name NAME (repeatable; by\n"
    "                         default only IP addresses, localhost and this machine's names)\n"
    "  --max-per-address N    browser connections open at once from one address (default 64)\n"
    "  --metrics-from ADDR    also answer /metrics to ADDR, an IP address (repeatable; by\n"
    "                         default only to loopback)\n"
    "  --help                 this text\n"
    "  --version              the program's name and version\n";

// Sets the host and port only after every check has passed, so a false result leaves both as they
// were.
bool SplitHostPort(std::string_view text, bool allow_zero, std::string* host, uint16_t* port) {
  // The last colon divides the text, as an IPv6 host has colons of its own: [::1]:8081 gives [::1]
  // and 8081.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  std::string_view p = text.substr(colon + 1);
  // Checked before std::stoul, which throws on text without a number and would accept a sign. Five
  // digits cannot overflow it, and the range check below then turns away 65536 to 99999.
  if (p.empty() || p.size() > 5 ||
      !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned long n = std::stoul(std::string(p));
  if (n > 65535 || (n == 0 && !allow_zero)) return false;
  if (!h.empty() && h.front() == '[') {
    // Three characters is the least that leaves something between the brackets, so [] is refused.
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find(':') == std::string_view::npos) return false;  // brackets are for IPv6 only
  } else if (h.find_first_of("[]:") != std::string_view::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  *host = std::string(h);
  *port = static_cast<uint16_t>(n);
  return true;
}

namespace {

bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// An IP address as inet_ntop writes it ("::1", not "0:0::1"); nothing when it is not one.
std::optional<std::string> CanonicalAddress(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  // Text that parses in one family does not parse in the other, so the order of the two does not
  // change the result.
  for (int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, s.c_str(), buf) == 1 &&
        ::inet_ntop(family, buf, out, sizeof out) != nullptr) {
      return std::string(out);
    }
  }
  return std::nullopt;
}

bool IsHostName(std::string_view host) {
  return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

}  // namespace

std::optional<Options> ParseOptions(int argc, const char* const* argv, std::string* error) {
  Options options;
  auto fail = [&](std::string text) {
    *error = "chat-web: " + std::move(text);
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Reading goes on, so a bad argument after --help still makes the whole command line fail.
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only an argument that starts with two dashes is split, and at its first equals sign, so
    // --web-root=/a=b gives the folder /a=b.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // The name is checked before a value is looked for, so an unknown last argument is reported as
    // unknown, not as lacking a value. Keep this list in step with the branches below: the final
    // else takes any name they do not handle as --allow-origin.
    if (name != "--listen" && name != "--server" && name != "--web-root" &&
        name != "--allow-origin" && name != "--allow-host" && name != "--max-per-address" &&
        name != "--metrics-from") {
      return fail("unknown argument " + std::string(arg));
    }
    // The next argument is taken as the value even if it starts with dashes. An empty value after
    // an equals sign counts as given, so --web-root= does not take the argument that follows.
    if (!value) {
      if (i + 1 >= argc) return fail(std::string(name) + " needs a value");
      value = argv[++i];
    }
    if (name == "--listen") {
      // Port 0 and an empty host are both accepted here, so :0 means any free port on every
      // address. A name is refused even if it would resolve.
      if (!SplitHostPort(*value, true, &options.listen_host, &options.listen_port) ||
          (!options.listen_host.empty() && !IsIpAddress(options.listen_host))) {
        return fail("--listen wants ADDR:PORT with an IP address, [V6]:PORT or :PORT, not " +
                    std::string(*value));
      }
    } else if (name == "--server") {
      // An empty host is neither an address nor a name, so :8080, good for --listen, fails here.
      if (!SplitHostPort(*value, false, &options.server_host, &options.server_port) ||
          !(IsIpAddress(options.server_host) || IsHostName(options.server_host))) {
        return fail("--server wants HOST:PORT, not " + std::string(*value));
      }
    } else if (name == "--web-root") {
      if (value->empty()) return fail("--web-root wants a folder");
      options.web_root = std::string(*value);
    } else if (name == "--allow-host") {
      std::string host(*value);
      // HostAllowed also drops one final dot and lowers the case before it compares, so the stored
      // name must have the same form.
      if (host.size() > 1 && host.back() == '.') host.pop_back();
      // IsHostName alone would let an IPv4 address through. Addresses need no entry, since
      // HostAllowed accepts them without looking at the list.
      if (!IsHostName(host) || IsIpAddress(host)) {
        return fail("--allow-host wants a host name, not " + std::string(*value));
      }
      for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      options.allow_hosts.push_back(host);
    } else if (name == "--max-per-address") {
      // Seven digits bound the number at 9999999 and keep std::stoul from overflowing; the digit
      // test comes first because it would throw on a word.
      if (value->empty() || value->size() > 7 ||
          !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoul(std::string(*value)) == 0) {
        return fail("--max-per-address wants a number from 1 to 9999999, not " +
                    std::string(*value));
      }
      options.max_per_address = std::stoul(std::string(*value));
    } else if (name == "--metrics-from") {
      // MetricsAllowed searches for inet_ntop's spelling, so 0:0::0:1 has to be stored as ::1 to
      // be found.
      std::optional<std::string> address = CanonicalAddress(*value);
      if (!address) return fail("--metrics-from wants an IP address, not " + std::string(*value));
      options.metrics_from.push_back(*address);
    } else {
      std::optional<std::string> origin = CanonicalOrigin(*value);
      if (!origin) {
        return fail("--allow-origin wants http://HOST[:PORT] or https://HOST[:PORT], not " +
                    std::string(*value));
      }
      // Stored in canonical form, which OriginAllowed needs for its text comparison.
      options.allow_origins.push_back(*origin);
    }
  }
  return options;
}

}  // namespace gateway
