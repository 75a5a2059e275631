// Topping the room's history up before the history and join tests, with blocking calls on one
// connection of its own.
#ifndef BENCH_HISTORY_FILL_H_
#define BENCH_HISTORY_FILL_H_

#include <sys/socket.h>

#include "chat/bench/options.h"

namespace chat_bench {

// Tops the history up to `fill` messages with a member of its own that joins, sends and leaves.
bool Fill(const Options& o, const sockaddr_storage& addr, socklen_t len);

}  // namespace chat_bench

#endif  // BENCH_HISTORY_FILL_H_
