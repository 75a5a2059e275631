/*
 * Runs one load test from start to finish: connections are dealt out to workers, one thread drives
 * each worker, and their tallies become one Result. A barrier shared with the main thread splits
 * the run into setup, timed part and teardown, so CPU times are read while the workers stand
 * still. During the timed part the main thread polls, raising the shared stop signal when the time
 * is up and printing progress. Tallies are plain fields, read only after the threads are joined.
 */
#include "chat/bench/load_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "chat/bench/bench_protocol.h"
#include "chat/bench/clock.h"
#include "chat/bench/test_scripts.h"
#include "chat/process/resources.h"

namespace chat_bench {

std::optional<Address> Resolve(const Options& o) {
  Address a;
  // Matches the three spellings by text, with no name lookup, and fills the sockaddr of that
  // family inside the larger storage; len tells connect which size applies.
  if (o.host == "127.0.0.1" || o.host == "localhost") {
    auto* sa = reinterpret_cast<sockaddr_in*>(&a.addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(o.port));
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.len = sizeof *sa;
  } else if (o.host == "::1") {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&a.addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(o.port));
    sa->sin6_addr = in6addr_loopback;
    a.len = sizeof *sa;
  } else {
    return std::nullopt;
  }
  return a;
}

Result RunTest(const Options& o, const Address& a, const std::string& test, bool idle) {
  const int conns = idle ? o.idle : o.connections;
  const std::string content(static_cast<size_t>(o.size), 'x');
  // No worker goes without a connection: 4 threads for 2 connections make 2 workers.
  const int threads = std::min(o.threads, conns);
  Shared shared;
  shared.budget = o.requests;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    workers.push_back(std::make_unique<Worker>(o, a.addr, a.len, &shared));
  }
  // Round robin, so shares differ by at most one: 50 connections over 4 threads give 13, 13, 12
  // and 12.
  for (int i = 0; i < conns; ++i) {
    Script s;
    if (idle) {
      // An idle connection makes its one call during setup, as Run and Teardown are skipped; its
      // socket stays open until the workers are destroyed on return.
      s.setup = Prologue() + History();
      s.setup_calls = 1;
    } else {
      s = MakeScript(test, i, content);
    }
    workers[static_cast<size_t>(i % threads)]->Add(std::move(s));
  }

  std::atomic<bool> setup_ok{true};
  std::atomic<int> done{0};
  // The extra place is the main thread's. Both sides must arrive four times, or the other waits
  // forever.
  std::barrier sync(threads + 1);
  std::vector<std::thread> running;
  for (auto& w : workers) {
    running.emplace_back([&, w = w.get()] {
      if (!w->Setup()) setup_ok = false;
      sync.arrive_and_wait();  // every connection set up
      sync.arrive_and_wait();  // the main thread has looked (idle) or taken the start time
      if (!idle && setup_ok) w->Run();
      // Counted before the third arrival because the main thread polls this number instead of
      // blocking in the barrier.
      ++done;
      sync.arrive_and_wait();  // every answer is in
      sync.arrive_and_wait();  // the main thread has taken the CPU times
      if (!idle && setup_ok) w->Teardown();
    });
  }

  Result result;
  sync.arrive_and_wait();
  if (idle && o.pid > 0) {
    // The connections are open and have each been served; give the server a moment to settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    result.held_rss_kib = process::ResidentKiB(o.pid);
  }
  const double server_cpu_start = o.pid > 0 ? process::ProcessCpuSeconds(o.pid) : -1;
  const double tool_cpu_start = process::SelfCpuSeconds();
  const int64_t start = NowNs();
  sync.arrive_and_wait();
  int64_t next_rss = start + int64_t{o.rss_every} * 1'000'000'000;
  int64_t last_report_answered = 0;
  int64_t last_report_time = start;
  while (done.load() < threads) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t now = NowNs();
    // Checked about every 50 ms, so issuing can run slightly past the limit.
    if (o.seconds > 0 && now - start >= int64_t{o.seconds} * 1'000'000'000) shared.stop = true;
    if (o.rss_every > 0 && o.pid > 0 && now >= next_rss && !idle) {
      int64_t answered = shared.answered.load();
      double rate = static_cast<double>(answered - last_report_answered) /
                    (static_cast<double>(now - last_report_time) / 1e9);
      std::printf("[%5.0f s] answered %lld, %.0f requests per second, server RSS %ld kB\n",
                  static_cast<double>(now - start) / 1e9, static_cast<long long>(answered), rate,
                  process::ResidentKiB(o.pid));
      std::fflush(stdout);
      last_report_answered = answered;
      last_report_time = now;
      // Steps from the due time, not from now, so late wake-ups do not add up.
      next_rss += int64_t{o.rss_every} * 1'000'000'000;
    }
  }
  sync.arrive_and_wait();
  // The timed part only: neither the setup calls (joins) nor the teardown (leaves) count.
  const double server_cpu_end = o.pid > 0 ? process::ProcessCpuSeconds(o.pid) : -1;
  result.tool_cpu_s = process::SelfCpuSeconds() - tool_cpu_start;
  if (server_cpu_start >= 0 && server_cpu_end >= 0) {
    result.server_cpu_s = server_cpu_end - server_cpu_start;
  }
  sync.arrive_and_wait();
  for (std::thread& t : running) t.join();
  result.setup_ok = setup_ok;

  int64_t last = start;
  Tally merged;
  for (auto& w : workers) {
    Tally& t = w->tally();
    merged.latency.Merge(t.latency);
    merged.issued += t.issued;
    merged.answered += t.answered;
    merged.errors += t.errors;
    merged.failed_connections += t.failed_connections;
    if (merged.first_error.empty()) merged.first_error = t.first_error;
    // The timed part ends at the last answer, which leaves out the poll sleep; a run without
    // answers stays at start and yields 0 seconds.
    last = std::max(last, t.last_answer_ns);
  }
  result.tally = std::move(merged);
  result.seconds = static_cast<double>(last - start) / 1e9;
  return result;
}

}  // namespace chat_bench
