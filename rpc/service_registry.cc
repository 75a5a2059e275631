/*
 * Keeps service entries under their names, finds the method a dotted request name stands for, and
 * runs it, giving back its error text, or an empty string on success.
 */
#include "chat/rpc/service_registry.h"

namespace rpc {

base::Status ServiceRegistry::Add(std::unique_ptr<ServiceEntry> entry) {
  if (services_.contains(entry->name)) {
    return base::Status::Error("rpc: service already defined: " + entry->name);
  }
  // Copied before the entry's ownership moves into the map, so the key stands on its own.
  std::string name = entry->name;
  services_.emplace(std::move(name), std::move(entry));
  return {};
}

base::Status ServiceRegistry::Resolve(std::string_view service_method, ResolvedMethod* out) const {
  *out = ResolvedMethod{};
  // The last dot splits: "a.b.C" gives service "a.b" and method "C".
  size_t dot = service_method.rfind('.');
  if (dot == std::string_view::npos) {
    return base::Status::Error("rpc: service/method request ill-formed: " +
                               std::string(service_method));
  }
  auto service = services_.find(service_method.substr(0, dot));
  if (service == services_.end()) {
    return base::Status::Error("rpc: can't find service " + std::string(service_method));
  }
  const auto& methods = service->second->methods;
  auto method = methods.find(service_method.substr(dot + 1));
  if (method == methods.end()) {
    return base::Status::Error("rpc: can't find method " + std::string(service_method));
  }
  // Borrowed pointers: the registry keeps ownership.
  out->service = service->second.get();
  out->method = method->second.get();
  return {};
}

std::string ServiceRegistry::Invoke(const ResolvedMethod& m, const void* arg, void* reply) const {
  // Counted before the call, so failed calls count too.
  m.method->CallCount.fetch_add(1, std::memory_order_relaxed);
  base::Status s = m.method->call(m.service->service, arg, reply);
  return s.ok() ? std::string() : s.text();
}

}  // namespace rpc
