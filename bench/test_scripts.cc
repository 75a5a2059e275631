#include "chat/bench/test_scripts.h"

#include "chat/bench/bench_protocol.h"
#include "chat/bench/options.h"

namespace chat_bench {
namespace {

std::string Member(int i) { return "bench-" + std::to_string(i); }

// The peer's tests: no descriptors and no membership; before lrange the first connection
// pushes 100 values, so that the list holds at least the 100 each LRANGE reads.
Script MakePeerScript(const std::string& test, int i, const std::string& content) {
  Script s;
  s.peer = true;
  if (test == "ping") {
    s.cycle = {PeerPing()};
  } else if (test == "lpush") {
    s.cycle = {PeerLpush(content)};
  } else {
    if (i == 0) {
      for (int k = 0; k < 100; ++k) s.setup += PeerLpush(content);
      s.setup_calls = 100;
    }
    s.cycle = {PeerLrange100()};
  }
  return s;
}

}  // namespace

Script MakeScript(const std::string& test, int i, const std::string& content) {
  if (PeerTest(test)) return MakePeerScript(test, i, content);
  const std::string me = Member(i);
  Script s;
  s.setup = Prologue();
  auto setup_join = [&] {
    s.setup += Join(me);
    s.setup_calls = 1;
  };
  if (test == "poll" || test == "send" || test == "leave" || test == "mixed") setup_join();
  if (test == "poll") {
    s.cycle = {Poll(me)};
  } else if (test == "send") {
    s.cycle = {Send(me, content)};
  } else if (test == "history") {
    s.cycle = {History()};
  } else if (test == "join") {
    s.cycle = {Join(me)};
  } else if (test == "leave") {
    s.cycle = {Leave(me)};
  } else {
    // mixed, per 100 requests: 87 polls, 10 sends, one history, and one join and one leave of
    // a second member of the connection's, so that no reordering of a batch can fail a call.
    const std::string other = me + "-x";
    for (int k = 0; k < 100; ++k) {
      if (k == 0) {
        s.cycle.push_back(Join(other));
      } else if (k == 25) {
        s.cycle.push_back(History());
      } else if (k == 50) {
        s.cycle.push_back(Leave(other));
      } else if (k % 10 == 3) {
        s.cycle.push_back(Send(me, content));
      } else {
        s.cycle.push_back(Poll(me));
      }
    }
    s.teardown = Leave(other);
    s.teardown_calls = 1;
  }
  if (test != "history" && test != "leave") {
    s.teardown += Leave(me);
    ++s.teardown_calls;
  }
  return s;
}

}  // namespace chat_bench
