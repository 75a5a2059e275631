// request-path: the work of one GetMessages call on a connection whose descriptors have come,
// without any I/O: the request's bytes are put into the decoder's read buffer, its header and
// argument read from there, the method found and run on a room where the caller is a member
// with nothing new, and the Response header and the empty reply written to a sink that drops
// them. These are the steps a server connection takes for each request once its bytes are in.
//
//   request-path [--requests N]
//
// Prints the time per request. For a count of instructions, run it under callgrind twice with
// different N and divide the difference of the totals by the difference of the counts.
#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chat/base/buffer_pool.h"
#include "chat/bench/bench_io.h"
#include "chat/bench/bench_protocol.h"
#include "chat/rpc/header.h"
#include "chat/rpc/log.h"
#include "chat/rpc/service_registry.h"
#include "chat/server/chat_room.h"
#include "chat/stream/decoder.h"
#include "chat/stream/encoder.h"

namespace {

// One connection's request path, as the connection server takes it.
class Connection {
 public:
  Connection(rpc::ServiceRegistry& registry, base::BufferPool* pool)
      : registry_(registry), decoder_(&source_, pool), encoder_(&sink_) {}

  // Serves the one request whose bytes are given; false when anything on the way fails or the
  // request needs the awaitable path.
  bool Serve(const std::string& bytes) {
    using Now = stream::StreamDecoder::Now;
    std::span<uint8_t> space = decoder_.Space();
    if (space.size() < bytes.size()) return false;
    std::memcpy(space.data(), bytes.data(), bytes.size());
    decoder_.Add(bytes.size());

    request_.ServiceMethod.clear();
    request_.Seq = 0;
    base::Status s;
    if (decoder_.ReadValueNow(&request_, &s) != Now::kDone || !s.ok()) return false;
    Resolve();
    if (!resolved_.ok()) return false;
    const rpc::MethodEntry* m = method_.method;
    if (values_of_ != m) {
      arg_ = stream::MakeValue(*m->arg_type);
      reply_ = stream::MakeValue(*m->reply_type);
      values_of_ = m;
    } else {
      m->arg_type->reset(arg_.get());
      m->reply_type->reset(reply_.get());
    }
    if (decoder_.ReadValueNow(arg_.get(), *m->arg_type, &s) != Now::kDone || !s.ok()) {
      return false;
    }
    std::string error = registry_.Invoke(method_, arg_.get(), reply_.get());
    response_.ServiceMethod.assign(request_.ServiceMethod);
    response_.Seq = request_.Seq;
    response_.Error.assign(error);
    return error.empty() && encoder_.WriteValue(response_).ok() &&
           encoder_.WriteValue(reply_.get(), *m->reply_type).ok();
  }

  // Reads the first request, which brings the descriptors, through the awaitable path.
  bool First(const std::string& bytes);

  size_t written() const { return sink_.written; }

 private:
  void Resolve() {
    if (resolved_.ok() && method_.method != nullptr &&
        request_.ServiceMethod.size() ==
            method_.service->name.size() + 1 + method_.method->name.size() &&
        request_.ServiceMethod.ends_with(method_.method->name)) {
      return;
    }
    resolved_ = registry_.Resolve(request_.ServiceMethod, &method_);
  }

  rpc::ServiceRegistry& registry_;
  chat_bench::NoSource source_;
  chat_bench::Sink sink_;
  stream::StreamDecoder decoder_;
  stream::StreamEncoder encoder_;
  rpc::Request request_;
  rpc::Response response_;
  rpc::ResolvedMethod method_;
  base::Status resolved_;
  stream::ValuePtr arg_;
  stream::ValuePtr reply_;
  const rpc::MethodEntry* values_of_ = nullptr;
};

bool Connection::First(const std::string& bytes) {
  std::span<uint8_t> space = decoder_.Space();
  if (space.size() < bytes.size()) return false;
  std::memcpy(space.data(), bytes.data(), bytes.size());
  decoder_.Add(bytes.size());
  bool ok = false;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        base::Status s = co_await decoder_.ReadValue(&request_);
        if (!s.ok()) co_return;
        Resolve();
        if (!resolved_.ok()) co_return;
        values_of_ = method_.method;
        arg_ = stream::MakeValue(*values_of_->arg_type);
        reply_ = stream::MakeValue(*values_of_->reply_type);
        s = co_await decoder_.ReadValue(arg_.get(), *values_of_->arg_type);
        ok = s.ok() && decoder_.buffered() == 0;
      },
      asio::detached);
  io.run();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long requests = 1000000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) {
      requests = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: request-path [--requests N]\n");
      return 2;
    }
  }
  rpc::Log log(::open("/dev/null", O_WRONLY));
  chat::ChatServer room(log);
  rpc::ServiceRegistry registry;
  if (!registry.AddService(&room).ok()) return 1;
  chat::MessageList history;
  if (!room.Join("ann", &history).ok()) return 1;

  base::BufferPool pool;
  Connection c(registry, &pool);
  if (!c.First(chat_bench::Prologue() + chat_bench::Poll("ann"))) {
    std::fprintf(stderr, "request-path: the first request failed\n");
    return 1;
  }
  const std::string poll = chat_bench::Poll("ann");
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < requests; ++i) {
    if (!c.Serve(poll)) {
      std::fprintf(stderr, "request-path: request %ld failed\n", i + 1);
      return 1;
    }
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  std::printf("%ld requests, %zu bytes written, %.1f ns per request\n", requests, c.written(),
              requests > 0 ? took.count() / static_cast<double>(requests) : 0.0);
  return 0;
}
