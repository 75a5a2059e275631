// history-memory: what the room's history costs in memory, and what large history replies cost.
//
//   history-memory per-message [--messages N] [--content BYTES]
//     Stores N messages (default 200,000) of BYTES bytes (default 64) from the member "u1" in a
//     room in this process and reports the growth of resident memory per message.
//   history-memory replies [--messages N] [--content BYTES] [--readers R]
//     Forks a server on a loopback port whose room holds N messages (default 200,000) of BYTES
//     bytes (default 200), then R clients (default 50) each ask for the whole history at once
//     and read it to the end. Reports the server's resident memory before, its peak, and after.
//
// Loopback only; the server child is killed by its pid at the end.

// First, for asio's sake (see there).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chat/bench/local_server.h"
#include "chat/process/resources.h"
#include "chat/rpc/header.h"
#include "chat/rpc/log.h"
#include "chat/server/chat_room.h"
#include "chat/stream/encoder.h"

namespace {

struct Options {
  int messages = 200000;
  int content = -1;
  int readers = 50;
};

void Fill(chat::ChatServer& room, const Options& o) {
  chat::MessageList ignored;
  (void)room.Join("u1", &ignored);
  bool sent = false;
  for (int i = 0; i < o.messages; ++i) {
    std::string content = std::to_string(i);
    content.resize(static_cast<size_t>(o.content), 'x');
    (void)room.SendMessage(chat::Message{"u1", std::move(content), {}}, &sent);
  }
}

int PerMessage(const Options& o) {
  rpc::Log quiet(::open("/dev/null", O_WRONLY));
  chat::ChatServer room(quiet);
  const double before = 1024.0 * process::ResidentKiB(::getpid());
  Fill(room, o);
  const double after = 1024.0 * process::ResidentKiB(::getpid());
  std::printf("messages %d, content %d B, id 2 B: %.1f B resident per message\n", o.messages,
              o.content, static_cast<double>(after - before) / o.messages);
  return 0;
}

class Sink : public stream::Destination {
 public:
  base::Status Write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::vector<uint8_t> bytes;
};

// One GetHistory on a new connection, read until the server closes it; gives the bytes read.
size_t AskHistory(uint16_t port, const std::vector<uint8_t>& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  size_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

int Replies(const Options& o) {
  chat_bench::ForkedServer server([&](chat::ChatServer& room) { Fill(room, o); });
  if (!server.started()) {
    std::fprintf(stderr, "history-memory: the server did not start\n");
    return 1;
  }
  const uint16_t port = server.port();
  const double before = 1024.0 * process::ResidentKiB(server.pid());

  Sink sink;
  {
    stream::StreamEncoder enc(&sink);
    rpc::Request header{"ChatServer.GetHistory", 1};
    (void)enc.WriteValue(header);
    (void)enc.WriteValue(std::string());
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<size_t> got(static_cast<size_t>(o.readers));
  std::vector<std::thread> clients;
  for (int r = 0; r < o.readers; ++r) {
    clients.emplace_back([&, r] { got[static_cast<size_t>(r)] = AskHistory(port, sink.bytes); });
  }
  for (std::thread& t : clients) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double peak = 1024.0 * process::StatusKiB(server.pid(), "VmHWM");
  const double after = 1024.0 * process::ResidentKiB(server.pid());

  const size_t short_replies = static_cast<size_t>(
      std::count_if(got.begin(), got.end(), [&](size_t n) { return n != got[0]; }));
  std::printf(
      "%d messages of %d B, %d concurrent GetHistory of %.1f MB each in %.2f s%s\n"
      "server resident: before %.1f MB, peak %.1f MB, after %.1f MB\n",
      o.messages, o.content, o.readers, got[0] / 1e6, seconds,
      short_replies == 0 ? "" : " (REPLIES DIFFER IN SIZE)", before / 1e6, peak / 1e6, after / 1e6);
  return short_replies == 0 ? 0 : 1;
}

bool ParseInt(const char* s, int low, int high, int* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const std::string mode = argc > 1 ? argv[1] : "";
  bool ok = mode == "per-message" || mode == "replies";
  for (int i = 2; ok && i < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--messages") {
      ok = ParseInt(v, 1, 10'000'000, &o.messages);
    } else if (a == "--content") {
      ok = ParseInt(v, 0, 1 << 20, &o.content);
    } else if (a == "--readers") {
      ok = ParseInt(v, 1, 1000, &o.readers);
    } else {
      ok = false;
    }
  }
  if (!ok) {
    std::fprintf(stderr,
                 "usage: history-memory per-message|replies [--messages N] [--content BYTES]"
                 " [--readers R]\n");
    return 2;
  }
  if (o.content < 0) o.content = mode == "per-message" ? 64 : 200;
  return mode == "per-message" ? PerMessage(o) : Replies(o);
}
