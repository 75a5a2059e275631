#include "chat/gateway/shared_state.h"

#include <cctype>

#include "chat/gateway/log.h"
#include "chat/gateway/origin.h"

namespace gateway {

std::string HostPort(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::string Lowered(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

std::vector<std::string> AllowedHosts(const Options& options) {
  std::vector<std::string> names = options.allow_hosts;
  for (std::string& n : MachineHostNames()) names.push_back(std::move(n));
  return names;
}

}  // namespace

SharedState::SharedState(Options o, Limits l, LogSink s)
    : options(std::move(o)),
      limits(l),
      log(std::move(s)),
      allowed_hosts(AllowedHosts(options)),
      io(1) {}

void SharedState::Log(std::string_view message) {
  if (log) {
    log(message);
  } else {
    WriteLog(message);
  }
}

}  // namespace gateway
