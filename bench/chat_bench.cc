// chat-bench: the load tool of the chat server, on loopback only. Each test opens -c
// connections, keeps -P requests in flight on each (written as one batch) until -n requests are
// answered or -d seconds have passed, and prints the requests per second and the latency
// percentiles. It speaks the wire form of doc/protocol.md directly over non-blocking sockets,
// one epoll loop per thread, with every request's bytes made once at the start, and reads the
// responses just far enough to count them and to see their Error field; so that the tool, not
// the server, is never what limits the rate (`--fake-server` answers canned bytes to show it).
// The tests ping, lpush and lrange speak the comparison peer's protocol instead (PING inline,
// LPUSH mylist, LRANGE mylist 0 99) through the same loop, so that the two servers meet the same
// load engine. With --pid it also reports the CPU time that process (the server) and this one
// spent per request answered (/proc/PID/task/*/schedstat and getrusage: user plus system),
// over the timed part of each test.
//
//   chat-bench [-h HOST] [-p PORT] [-c CONNS] [-n REQUESTS] [-P PIPELINE] [-d SECONDS]
//              [-t TESTS] [-s BYTES] [--fill N] [--threads T] [-q] [--csv]
//   chat-bench --idle N --pid PID            resident memory per idle connection of PID
//   chat-bench -t mixed -c 1000 -d 600 --pid PID --rss-every 10      a soak run
//   chat-bench --fake-server [-p PORT] [-d SECONDS]                   canned answers
//   chat-bench -p 6399 -t ping,lpush,lrange --pid PID                 the peer, same engine
//
// -p 0 serves the room in this process on a free loopback port (its log lines are dropped).
//
// The parts: options (the command line), load_worker (one thread's connections and loop, with
// the histogram of its latencies), test_scripts (each test's requests), load_run (one test over
// the workers), report (what is printed), history_fill, fake_server, and local_server (-p 0).

// First, for asio's sake (see there).
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>

#include "chat/bench/fake_server.h"
#include "chat/bench/history_fill.h"
#include "chat/bench/load_run.h"
#include "chat/bench/local_server.h"
#include "chat/bench/options.h"
#include "chat/bench/report.h"
#include "chat/process/resources.h"

using namespace chat_bench;

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (o.version) {
    std::puts("chat-bench " CHAT_VERSION);
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  process::RaiseOpenFileLimit();
  if (o.fake_server) return FakeServer(o);

  std::optional<LocalServer> local;
  if (o.port == 0) {
    if (o.host == "::1") {
      std::fputs("chat-bench: -p 0 serves on 127.0.0.1 only\n", stderr);
      return 2;
    }
    for (const std::string& test : o.tests) {
      if (PeerTest(test)) {
        std::fprintf(stderr, "chat-bench: -t %s speaks the peer's protocol; -p 0 serves the room\n",
                     test.c_str());
        return 2;
      }
    }
    local.emplace();
    o.port = local->port();
  }
  std::optional<Address> address = Resolve(o);
  if (!address) {
    std::fprintf(stderr, "chat-bench: %s is not a loopback address (127.0.0.1, ::1, localhost)\n",
                 o.host.c_str());
    return 2;
  }

  if (o.idle > 0) {
    if (o.pid <= 0) {
      std::fputs("chat-bench: --idle needs the server's --pid\n", stderr);
      return 2;
    }
    long before = process::ResidentKiB(o.pid);
    if (before < 0) {
      std::fprintf(stderr, "chat-bench: no process %d to measure\n", o.pid);
      return 2;
    }
    Result r = RunTest(o, *address, "idle", true);
    return ReportIdle(o, before, r) ? 0 : 1;
  }

  bool ok = true;
  if (o.csv) PrintCsvHeader();
  for (const std::string& test : o.tests) {
    if (o.fill > 0 && (test == "history" || test == "join") &&
        !Fill(o, address->addr, address->len)) {
      std::fprintf(stderr, "chat-bench: cannot fill the history on %s port %d\n", o.host.c_str(),
                   o.port);
      return 1;
    }
    Result r = RunTest(o, *address, test, false);
    ok = Report(o, test, r) && ok;
    if (!o.csv && !o.quiet) std::printf("\n");
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
