// What a process holds, read from /proc and getrusage, and this process's open-file limit: for
// the benchmarks, tools and tests that measure a server or open many connections.
//
// Example:
//   process::RaiseOpenFileLimit();
//   long before = process::ResidentKiB(server.pid());
#ifndef PROCESS_RESOURCES_H_
#define PROCESS_RESOURCES_H_

#include <cstdint>
#include <string_view>

namespace process {

// Raises this process's soft limit of open files to its hard limit, and with `at_least` above
// the hard limit both to `at_least` where that is allowed. Gives the soft limit in force after.
uint64_t RaiseOpenFileLimit(uint64_t at_least = 0);

// A field of /proc/PID/status that counts KiB, such as "VmRSS" (resident) or "VmHWM" (its
// peak); -1 when unknown.
long StatusKiB(int pid, std::string_view field);
inline long ResidentKiB(int pid) { return StatusKiB(pid, "VmRSS"); }

// User plus system CPU seconds of process `pid` so far, or -1.
double ProcessCpuSeconds(int pid);
// User plus system CPU seconds of this process so far.
double SelfCpuSeconds();

}  // namespace process

#endif  // PROCESS_RESOURCES_H_
