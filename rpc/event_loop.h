// EventLoop: one thread's loop over the sockets it owns. A socket is registered once, for as
// long as it lives, and its interest (readable, writable) is changed only when it changes: a
// connection that waits for its next request costs no system call until the request comes, and
// then one wait for all the sockets that are ready. Coroutines and handlers of the loop's
// connections run on executor(), an io_context that holds no I/O object of its own and is run by
// the same thread after each round of readiness.
//
// A round that finds several sockets ready reads them all in one system call, through the
// ring where it can wait, before their watchers hear of it (Watcher::ReadFirst).
//
// The loop's thread is the only one that touches its watchers; other threads hand work over
// with Post.
//
// A coarse clock ticks every pace period (kPacePeriod) for the watchers that asked for it
// (Pace): what waits on a peer's pace is checked a few times a minute, with no timer per wait.
//
// Example:
//   rpc::EventLoop loop;
//   std::thread t([&] { loop.Run(); });
//   loop.Post([&] { /* on the loop's thread: watch a socket */ });
//   ...
//   loop.Stop();
//   t.join();
#ifndef RPC_EVENT_LOOP_H_
#define RPC_EVENT_LOOP_H_

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chat/base/mutex.h"
#include "chat/rpc/bulk_sender.h"
#include "chat/rpc/send_batch.h"

namespace rpc {

class EventLoop {
 public:
  // Something the loop watches: a socket and what it does when the socket is ready.
  class Watcher {
   public:
    // `events` holds the epoll bits that are set: EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP.
    virtual void OnReady(uint32_t events) = 0;
    // The loop is going away while the watcher is registered: close without waiting.
    virtual void Abandon() = 0;
    // Before OnReady(events), in a round with other events, where the loop's ring can read
    // sockets together: true, with the socket and room set in *read (fd, data, size), for the
    // loop to read the socket once for the watcher, with the other sockets ready in the round,
    // and to tell OnRead what it got. False: the watcher reads by itself, if at all, as it does
    // in the rounds that the loop does not ask.
    virtual bool ReadFirst(uint32_t /*events*/, SendBatch::Read* /*read*/) { return false; }
    // What the loop's read got, as recv returns it but with -errno on failure; OnReady follows.
    virtual void OnRead(ssize_t /*result*/) {}
    // Asked for in the round (EventLoop::AfterSends): the round's sends have left.
    virtual void OnAfterSends() {}

   protected:
    ~Watcher() = default;
  };

  // Told the outcome of a send made through the loop.
  using Sender = SendBatch::Sender;

  // Something that the loop's pace clock ticks for while it is paced (Pace .. Unpace). Kept in
  // a list through its own links: pacing and unpacing cost no allocation.
  class PaceWatcher {
   public:
    // One tick of the clock. It may Unpace this watcher, or others.
    virtual void OnPaceTick() = 0;

   protected:
    ~PaceWatcher() = default;

   private:
    friend class EventLoop;
    PaceWatcher* prev_ = nullptr;
    PaceWatcher* next_ = nullptr;
    bool paced_ = false;
  };
  static constexpr std::chrono::milliseconds kPacePeriod{10000};

  // Wanted events.
  static constexpr uint32_t kIn = 1;
  static constexpr uint32_t kOut = 2;

  // With `use_ring` false, or where the kernel refuses an io_uring ring, Send always says no
  // and writers send by themselves. Where the kernel's ring can wait for readiness, Run waits
  // in the ring, together with the round's sends; `ring_waits` false keeps the wait apart, as
  // where the kernel cannot.
  explicit EventLoop(bool use_ring = true, bool ring_waits = true);
  // Abandons every watcher still registered, then destroys the coroutines and handlers still
  // waiting. REQUIRES: the loop is not running.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop on the calling thread until Stop.
  void Run();
  // One round: waits at most `timeout_ms` (-1: no bound) for readiness, tells the watchers,
  // then runs the handlers that are ready. For drivers that own the thread. Returns how many
  // readiness events and handlers the round had: 0 when nothing happened. With -1 the round's
  // sends may stay for the next round's wait, which submits them (see Send).
  size_t RunOnce(int timeout_ms);
  // Makes Run return after its current round. Any thread.
  void Stop();

  // Runs `fn` on the loop's thread, in order of posting. Any thread.
  void Post(std::function<void()> fn) EXCLUDES(mu_);

  // Coroutines and handlers of the loop's watchers run here, on the loop's thread.
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Registers `fd` with `want` (kIn, kOut); false with errno set when the system refuses.
  bool Watch(int fd, Watcher* watcher, uint32_t want);
  // Changes what is wanted of a watched socket.
  void Change(int fd, Watcher* watcher, uint32_t want);
  // Ends the watch; the socket is the caller's to close.
  void Forget(int fd, Watcher* watcher);
  // Sends `size` bytes at `data` on `fd` together with the round's other sends (SendBatch): one
  // system call at the end of the round submits them all. `data` must stay as it is until
  // sender->OnSent, which comes on the loop's thread, never from within this call. False when
  // the loop has no ring: the caller sends by itself.
  //
  // When every sender of a round's sends may hear of them after the wait
  // (Sender::ReportMayWait), the sends go with the next wait in one system call, and a send
  // that its socket takes whole is reported when that wait ends. A send that its socket does
  // not take whole is reported at once.
  bool Send(int fd, const void* data, size_t size, Sender* sender) {
    if (sends_ == nullptr) return false;
    sends_->Add(fd, data, size, sender);
    return true;
  }

  // From a watcher's OnReady: calls its OnAfterSends once the sends of the round so far have
  // left, still within the round. For bulk output, which then does not hold up the round's
  // answers to other connections.
  void AfterSends(Watcher* watcher) { after_sends_.push_back(watcher); }

  // Watchers registered now.
  size_t watching() const { return watchers_.size(); }

  // The pace clock ticks for `w` from now on, until Unpace; pacing a paced watcher does
  // nothing. REQUIRES: `w` is unpaced before it is destroyed.
  void Pace(PaceWatcher* w);
  void Unpace(PaceWatcher* w);
  static bool paced(const PaceWatcher& w) { return w.paced_; }
  // One tick of the pace clock: every paced watcher's OnPaceTick. The clock calls it every
  // pace period; tests call it to stand in for the clock.
  void PaceTick();
  // The clock's period from now on; 0 stops it.
  void set_pace_period(std::chrono::milliseconds period);

  // Where the loop's connections send long streamed tails off the loop's thread; null: they
  // send them on it, a slice a round. `bulk` must outlive the loop's watchers.
  void set_bulk(BulkSender* bulk) { bulk_ = bulk; }
  BulkSender* bulk() const { return bulk_; }

 private:
  void RunPosted() EXCLUDES(mu_);
  // Makes the reads that the watchers of the round's events ask for, and tells them.
  void ReadFirst(const epoll_event* events, int count);
  // Submits the round's sends, then tells the watchers that asked for it (AfterSends).
  size_t RunAfterSends();
  // Submits the round's sends and runs what their senders' progress woke, until no send waits.
  // Returns how many rounds of sends and handlers there were.
  size_t SubmitSends();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int pace_fd_ = -1;              // a timer descriptor, readable at each tick
  PaceWatcher* paced_ = nullptr;  // the head of the list
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unordered_set<Watcher*> watchers_;
  std::unique_ptr<SendBatch> sends_;  // null without a ring
  BulkSender* bulk_ = nullptr;
  bool ring_waits_ = false;  // Run waits in sends_'s ring
  std::atomic<bool> stop_{false};
  std::vector<SendBatch::Read> reads_;  // the round's reads; the room is kept
  std::vector<Watcher*> readers_;       // whose they are
  // Watchers to tell after the round's sends (AfterSends), and those being told; a watcher
  // forgotten meanwhile is null.
  std::vector<Watcher*> after_sends_;
  std::vector<Watcher*> telling_;

  base::Mutex mu_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
  bool wake_pending_ GUARDED_BY(mu_) = false;
};

// A set of event loops, each run by a thread of its own from construction to destruction. The
// destructor stops the loops, then destroys them, closing the connections they still hold.
//
// Example:
//   rpc::LoopThreads loops(0);   // one per core
//   rpc::ConnectionServer::Adopt(loops.Next(), registry, std::move(socket));
class LoopThreads {
 public:
  // Who sends the long streamed tails of replies (EventLoop::set_bulk).
  enum class Bulk : uint8_t {
    kOnLoops,     // each loop, a slice a round
    kOwnThreads,  // a BulkSender beside each loop
  };

  // `count` loops; 0: one per core. `use_ring` as for EventLoop.
  explicit LoopThreads(unsigned count, bool use_ring = true, Bulk bulk = Bulk::kOnLoops);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  // The loops in turn. REQUIRES: called from one thread at a time.
  EventLoop& Next();
  size_t size() const { return loops_.size(); }

 private:
  // Destroyed after the loops, whose connections may still be using them.
  std::vector<std::unique_ptr<BulkSender>> bulk_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

// One coroutine's wait for a socket to be ready, resumed by its watcher on the loop.
//
// Example (in a coroutine on the loop's executor):
//   co_await ready.Wait();      // suspends until Wake
//   ...
//   if (ready.waiting()) ready.Wake();   // from the watcher's OnReady
class ReadyWait {
 public:
  ~ReadyWait() = default;

  asio::awaitable<void> Wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          using H = decltype(handler);
          handler_ = std::make_unique<Held<H>>(std::move(handler));
        },
        asio::use_awaitable);
  }
  bool waiting() const { return handler_ != nullptr; }
  // Destroys the waiting coroutine without resuming it.
  void Cancel() { handler_.reset(); }
  // Resumes the waiting coroutine from the loop's next round of handlers.
  void Wake(asio::io_context& io) {
    asio::post(io, [h = std::move(handler_)] { h->Resume(); });
  }

 private:
  struct Handler {
    virtual ~Handler() = default;
    virtual void Resume() = 0;
  };
  template <typename H>
  struct Held : Handler {
    explicit Held(H h) : h(std::move(h)) {}
    void Resume() override { std::move(h)(); }
    H h;
  };
  std::unique_ptr<Handler> handler_;
};

}  // namespace rpc

#endif  // RPC_EVENT_LOOP_H_
