// The gateway as a whole: its shared state, the listener, the idle sweep and the stop. The
// connections are in http_session.cc and websocket_bridge.cc.
#include "chat/gateway/gateway.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <vector>

#include "chat/gateway/http_session.h"
#include "chat/gateway/listener.h"
#include "chat/gateway/shared_state.h"
#include "chat/gateway/websocket_bridge.h"

namespace gateway {
namespace {

// The idle sweep looks at every WebSocket this often at most.
constexpr std::chrono::milliseconds kMaxSweepInterval{10'000};

}  // namespace

// Ties the gateway's parts to one io_context, so the accepting, the sweep and the stop run as
// handlers on the thread inside Run and share state without locks. Listen must succeed before Run,
// which starts the listener and the first sweep, then blocks while work is pending. A stop, by
// signal or by Stop, ends in DoStop, which withdraws that work so that Run can return.
struct Gateway::Impl {
  Impl(Options o, Limits l, LogSink s)
      : state(std::move(o), l, std::move(s)), listener(state), signals(state.io), sweep(state.io) {}

  void ScheduleSweep();
  void DoStop();

  // Declared first because the members below are built from it and must be destroyed before its
  // io_context.
  SharedState state;
  Listener listener;
  net::signal_set signals;
  net::steady_timer sweep;
};

void Gateway::Impl::ScheduleSweep() {
  // Half the timeout bounds how late a close can be: 300 s gives the 10 s cap, 200 ms gives 100
  // ms.
  auto interval = std::min(kMaxSweepInterval, state.limits.idle_timeout / 2);
  sweep.expires_after(interval);
  sweep.async_wait([this](error_code ec) {
    // Cancelling cannot recall a handler already queued with success, so `stopping` is checked
    // too.
    if (ec || state.stopping) return;
    Clock::time_point now = Clock::now();
    // Owning pointers are gathered first, so no Close runs while the set is being walked.
    std::vector<std::shared_ptr<Bridge>> idle;
    for (Bridge* b : state.bridges) {
      if (now - b->last_activity() >= state.limits.idle_timeout) {
        idle.push_back(b->shared_from_this());
      }
    }
    for (auto& b : idle) {
      b->Close(websocket::close_code::going_away, "idle", "idle", Closing::kIdle);
    }
    ScheduleSweep();
  });
}

void Gateway::Impl::DoStop() {
  // A signal and a Stop may both arrive; only the first acts.
  if (state.stopping) return;
  state.stopping = true;
  listener.Close();
  error_code ignored;
  // A pending signal or timer wait would keep io.run() from returning.
  signals.cancel(ignored);
  sweep.cancel();
  std::vector<std::shared_ptr<HttpSession>> s;
  for (HttpSession* h : state.sessions) s.push_back(h->shared_from_this());
  for (auto& h : s) h->Cancel();
  std::vector<std::shared_ptr<Bridge>> b;
  for (Bridge* br : state.bridges) b.push_back(br->shared_from_this());
  for (auto& br : b) {
    br->Close(websocket::close_code::going_away, "gateway stopping", "gateway stopping",
              Closing::kStopping);
  }
}

Gateway::Gateway(Options options, Limits limits, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), limits, std::move(log))) {}

Gateway::~Gateway() = default;

uint16_t Gateway::port() const { return impl_->listener.port(); }

bool Gateway::Listen(std::string* error) {
  SharedState& gw = impl_->state;
  const Options& o = gw.options;
  error_code ec;
  tcp::resolver resolver(gw.io);
  gw.server_endpoints = resolver.resolve(o.server_host, std::to_string(o.server_port),
                                         tcp::resolver::numeric_service, ec);
  if (ec || gw.server_endpoints.empty()) {
    *error = "Resolve error: chat server " + o.server_host + ": " + Lowered(ec.message());
    return false;
  }
  return impl_->listener.Listen(error);
}

void Gateway::Run(bool handle_signals) {
  Impl& impl = *impl_;
  if (handle_signals) {
    impl.signals.add(SIGTERM);
    impl.signals.add(SIGINT);
    impl.signals.async_wait([&impl](error_code ec, int) {
      if (!ec) impl.DoStop();
    });
  }
  impl.listener.Start();
  impl.ScheduleSweep();
  impl.state.io.run();
}

void Gateway::Stop() {
  // Posting moves the work to Run's thread; the Gateway must outlive the handler, which holds only
  // a reference.
  net::post(impl_->state.io, [&impl = *impl_] { impl.DoStop(); });
}

}  // namespace gateway
