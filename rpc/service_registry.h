// ServiceRegistry: the process-wide table of services and their methods, through which every
// remote call reaches its object. It knows nothing of connections or bytes: it deals in method
// names, argument and reply values (described by stream::TypeInfo) and error texts.
//
// A service is a class with a name and a method table of the call shape
//   base::Status Method(const Arg& arg, Reply* reply);
// Example:
//   class ChatServer {
//    public:
//     static constexpr std::string_view kServiceName = "ChatServer";
//     static std::vector<rpc::MethodDef<ChatServer>> Methods();   // {"Join", &ChatServer::Join},
//     ...
//   };
//   rpc::ServiceRegistry registry;
//   base::Status s = registry.AddService(&room);
#ifndef RPC_SERVICE_REGISTRY_H_
#define RPC_SERVICE_REGISTRY_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "chat/base/status.h"
#include "chat/stream/type_info.h"

namespace rpc {

struct MethodEntry {
  std::string name;
  std::string full_name;  // "Service.Method", as a request names it
  const stream::TypeInfo* arg_type = nullptr;
  const stream::TypeInfo* reply_type = nullptr;
  // Runs the method on the service object; `arg` and `reply` point to values of the types above.
  std::function<base::Status(void* service, const void* arg, void* reply)> call;

  std::atomic<uint64_t> CallCount{0};  // calls dispatched; raised before the method runs
};

struct ServiceEntry {
  std::string name;
  void* service = nullptr;
  std::map<std::string, std::unique_ptr<MethodEntry>, std::less<>> methods;
};

struct ResolvedMethod {
  ServiceEntry* service = nullptr;
  MethodEntry* method = nullptr;

  // True when this is the method that `service_method` ("Service.Method") names.
  bool Names(std::string_view service_method) const;
};

// One method of service S, bound from a member function of the call shape; any other shape does
// not compile, so only methods of that shape reach the table.
template <class S>
struct MethodDef {
  template <class Arg, class Reply>
  MethodDef(std::string_view method_name, base::Status (S::*fn)(const Arg&, Reply*))
      : name(method_name),
        arg_type(&stream::TypeOf<Arg>()),
        reply_type(&stream::TypeOf<Reply>()),
        call([fn](void* service, const void* arg, void* reply) {
          return (static_cast<S*>(service)->*fn)(*static_cast<const Arg*>(arg),
                                                 static_cast<Reply*>(reply));
        }) {}

  std::string_view name;
  const stream::TypeInfo* arg_type;
  const stream::TypeInfo* reply_type;
  std::function<base::Status(void* service, const void* arg, void* reply)> call;
};

class ServiceRegistry {
 public:
  // Enters `service` (which must outlive the registry) under S::kServiceName with the methods of
  // S::Methods(); fails with "rpc: service already defined: " and the name when it is taken.
  template <class S>
  base::Status AddService(S* service);

  // Splits "Service.Method" at its last "." and finds the method, or fails with one of the
  // "rpc: ..." texts and empties *out. Safe for concurrent callers once services are added.
  base::Status Resolve(std::string_view service_method, ResolvedMethod* out) const;
  // The same, for a caller that keeps *out from call to call: when it names `service_method`
  // already (a connection mostly calls the method of its previous request again), no lookup.
  base::Status ResolveAgain(std::string_view service_method, ResolvedMethod* out) const {
    if (out->Names(service_method)) return base::Status();
    return Resolve(service_method, out);
  }

  // Raises the method's CallCount and runs it; gives its error text, or "" on success.
  std::string Invoke(const ResolvedMethod& m, const void* arg, void* reply) const;

 private:
  base::Status Add(std::unique_ptr<ServiceEntry> entry);

  // Written only by AddService, which must all happen before concurrent Resolve calls begin;
  // after that the table is only read, so readers take no lock.
  std::map<std::string, std::unique_ptr<ServiceEntry>, std::less<>> services_;
};

inline bool ResolvedMethod::Names(std::string_view service_method) const {
  // The name splits at its last "."; a method's name holds none, so the one split that can
  // match is after the service's name, and the whole name compares alike.
  return method != nullptr && service_method == method->full_name;
}

template <class S>
base::Status ServiceRegistry::AddService(S* service) {
  auto entry = std::make_unique<ServiceEntry>();
  entry->name = std::string(S::kServiceName);
  entry->service = service;
  for (MethodDef<S>& def : S::Methods()) {
    auto m = std::make_unique<MethodEntry>();
    m->name = std::string(def.name);
    m->full_name = entry->name + "." + m->name;
    m->arg_type = def.arg_type;
    m->reply_type = def.reply_type;
    m->call = std::move(def.call);
    entry->methods.emplace(m->name, std::move(m));
  }
  return Add(std::move(entry));
}

}  // namespace rpc

#endif  // RPC_SERVICE_REGISTRY_H_
