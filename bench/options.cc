/*
 * Turns the command line into an Options and holds the usage text. Parse walks the arguments once:
 * switches set a flag and move on, other options take the next argument as their value, and the
 * first bad one ends the parse with false. Numbers go through ParseInt, which checks both form and
 * range. Values that depend on several options are settled after the walk, so the order of options
 * does not matter for them.
 */
#include "chat/bench/options.h"

#include <cerrno>
#include <cstdlib>

namespace chat_bench {
namespace {

// Takes a whole decimal number from low to high, both included; out keeps its value on failure.
bool ParseInt(const char* s, int64_t low, int64_t high, int64_t* out) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old value would look like an
  // error.
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  // The end pointer shows how far the digits went: "80a" stops at the a and is refused, and text
  // without digits leaves it at s.
  if (errno != 0 || end == s || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

bool ParseInt(const char* s, int low, int high, int* out) {
  int64_t v;
  // The braces pick the 64-bit overload; with the range inside int, the cast below loses nothing.
  if (!ParseInt(s, int64_t{low}, int64_t{high}, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

bool KnownTest(std::string_view t) {
  return t == "join" || t == "send" || t == "poll" || t == "history" || t == "leave" ||
         t == "mixed" || PeerTest(t);
}

}  // namespace

// The defaults in parentheses are typed by hand and repeat the initialisers in Options, so change
// both together.
const char kUsage[] =
    "usage: chat-bench [-h HOST] [-p PORT] [-c CONNS] [-n REQUESTS] [-P PIPELINE] [-d SECONDS]\n"
    "                  [-t join,send,poll,history,leave,mixed,ping,lpush,lrange] [-s BYTES]\n"
    "                  [--fill N]\n"
    "                  [--threads T] [-q] [--csv] [--pid PID [--rss-every S]] [--idle N]\n"
    "                  [--stall S]\n"
    "       chat-bench --fake-server [-p PORT] [-d SECONDS]\n"
    "       chat-bench --help | --version\n"
    "  -h HOST      127.0.0.1, ::1 or localhost (loopback only)\n"
    "  -p PORT      the server's port (8080); 0 serves the room in this process\n"
    "  -c CONNS     connections (50)\n"
    "  -n REQUESTS  requests per test (100000); with -d and without -n, as many as fit\n"
    "  -P PIPELINE  requests in flight per connection, written as one batch (1)\n"
    "  -d SECONDS   stop issuing after this long; then wait for the answers\n"
    "  -t TESTS     comma-separated tests (poll); send and poll join every connection as a\n"
    "               member first; mixed: 87% poll, 10% send, 1% each history, join, leave;\n"
    "               ping, lpush, lrange: the peer's PING (inline), LPUSH, LRANGE 0 99\n"
    "  -s BYTES     message content size (3)\n"
    "  --fill N     top the history up to N messages before history and join tests\n"
    "  --threads T  client threads, each with its own event loop (1)\n"
    "  -q, --csv    one line per test; comma-separated values\n"
    "  --pid PID    the server's process: its CPU time per request over each test;\n"
    "               --rss-every S prints its resident memory every S s\n"
    "  --idle N     hold N connections after one call each; report PID's memory per connection\n"
    "  --stall S    give up on answers after S seconds without one (30)\n"
    "  --fake-server  answer every request with the same canned bytes, on 127.0.0.1:PORT\n"
    "               (a free port unless -p is given; it prints the port), for -d seconds (600),\n"
    "               one event loop per core (--threads T: T loops), as the server's own\n"
    "  --help       this text\n"
    "  --version    the program's name and version\n";

bool PeerTest(std::string_view t) { return t == "ping" || t == "lpush" || t == "lrange"; }

// On false, o may already hold the options read so far.
bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-q") {
      o->quiet = true;
      continue;
    }
    if (a == "--csv") {
      o->csv = true;
      continue;
    }
    if (a == "--fake-server") {
      o->fake_server = true;
      continue;
    }
    if (a == "--help") {
      o->help = true;
      continue;
    }
    if (a == "--version") {
      o->version = true;
      continue;
    }
    // Past the switches everything needs a value, so an option in last place fails here, known or
    // not.
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    bool ok = true;
    if (a == "-h") {
      o->host = v;
    } else if (a == "-p") {
      ok = ParseInt(v, 0, 65535, &o->port);
      o->port_given = true;
    } else if (a == "-c") {
      ok = ParseInt(v, 1, 100'000, &o->connections);
    } else if (a == "-n") {
      ok = ParseInt(v, 1, int64_t{1} << 40, &o->requests);
      o->requests_given = true;
    } else if (a == "-P") {
      ok = ParseInt(v, 1, 10'000, &o->pipeline);
    } else if (a == "-d") {
      ok = ParseInt(v, 1, 86'400, &o->seconds);
    } else if (a == "-t") {
      // Replaces the default, or the list of an earlier -t.
      o->tests.clear();
      std::string_view list = v;
      while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view t = list.substr(0, comma);
        if (!KnownTest(t)) return false;
        o->tests.emplace_back(t);
        // "join,send" yields join, then send with no comma left, which empties the list. A
        // trailing comma is accepted, but "join,,send" gives an empty name and is refused.
        list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
      }
      ok = !o->tests.empty();
    } else if (a == "-s") {
      ok = ParseInt(v, 0, 1 << 20, &o->size);
    } else if (a == "--fill") {
      ok = ParseInt(v, 0, 10'000'000, &o->fill);
    } else if (a == "--threads") {
      ok = ParseInt(v, 1, 64, &o->threads);
      o->threads_given = true;
    } else if (a == "--idle") {
      ok = ParseInt(v, 1, 100'000, &o->idle);
    } else if (a == "--pid") {
      ok = ParseInt(v, 1, 1 << 30, &o->pid);
    } else if (a == "--rss-every") {
      ok = ParseInt(v, 1, 86'400, &o->rss_every);
    } else if (a == "--stall") {
      ok = ParseInt(v, 1, 3600, &o->stall_seconds);
    } else {
      return false;
    }
    if (!ok) return false;
  }
  // Without -n the budget is made too large to run out, leaving -d to end the test; with both,
  // whichever limit is reached first does.
  if (o->seconds > 0 && !o->requests_given) o->requests = int64_t{1} << 62;
  if (o->fake_server && !o->port_given) o->port = 0;  // the real server's port stays free
  return true;
}

}  // namespace chat_bench
