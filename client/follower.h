// Follower: one member that follows the room and never misses a message. It joins, then hands
// each message of the room's history to its handler once, in the history's order, with the
// message's place in the history (its index, from 0):
//   - it collects its inbox about once a poll interval, and again at once while collections come
//     back with `many` messages or more;
//   - the inbox holds 100 messages and drops what does not fit, so a collection of 100 is followed
//     by a reconcile with the whole history (GetHistory), of which only what is new is handed on;
//   - a lost connection, or a call left unanswered for the call timeout (a hung server may keep
//     the socket open), ends the connection: `kDisconnected`, then connections again with
//     back-off until one joins; `kReconnected` when the new history continues the old one (what
//     was missed follows), `kRestarted` when it does not (the server restarted; the new history
//     follows from index 0);
//   - Send() puts a message in an outbox that goes out one at a time in order, each exactly once,
//     also across a loss: a send whose answer the loss took is looked up in the new history
//     before it is sent again.
//
// One's own message comes as a kMessage with `own` set, once the room has stored it, after what
// the room stored before it; its timestamp is the local clock until a reconcile learns the
// room's. A message collected before a reconcile finds an earlier one that the inbox dropped is
// handed on before that earlier one: order by index where that matters.
//
// Everything runs on the executor given, which must not run the handler's work on several
// threads at once (an io_context run by one thread, or a strand); the handler runs there, and
// Send and Close must be called there (from the handler, or through asio::post).
//
// The history is held once, compactly (History()); a reconcile holds a second copy while it
// compares, so a burst in a very big room briefly doubles the memory.
//
// Example:
//   asio::io_context io;
//   chat::client::Follower f(io.get_executor(), "ann", "localhost", 8080,
//                            [](const chat::client::FollowerEvent& e) { ... });
//   f.Start();
//   f.Send("hello");
//   io.run();
#ifndef CLIENT_FOLLOWER_H_
#define CLIENT_FOLLOWER_H_

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "chat/base/status.h"
#include "chat/client/client.h"
#include "chat/client/message_log.h"
#include "chat/message/message.h"

namespace chat::client {

struct FollowerOptions {
  std::chrono::milliseconds poll_interval{1000};
  // A call unanswered this long counts as a lost connection.
  std::chrono::milliseconds call_timeout{15000};
  // The wait before connecting again: `backoff_initial`, doubling up to `backoff_max`, each
  // lengthened by up to `jitter` of itself at random so that many followers spread out.
  std::chrono::milliseconds backoff_initial{250};
  std::chrono::milliseconds backoff_max{8000};
  double jitter = 0.2;
  // A collection of this many messages or more is followed by another at once.
  size_t many = 10;
  // When false, the messages of a Join reply (the first, or one after a restart) are not handed
  // on one by one: History() has them.
  bool replay_history = true;
};

struct FollowerEvent {
  enum class Kind {
    kJoined,        // history_length
    kMessage,       // message, own, index
    kCatchingUp,    // a reconcile with the whole history starts
    kDisconnected,  // reason
    kReconnected,   // joined again; the history continues
    kRestarted,     // history_length; joined again, and the history is a new one
    kSent,          // outbox_id
  };
  Kind kind = Kind::kMessage;
  Message message;
  bool own = false;
  uint64_t index = 0;
  uint64_t history_length = 0;
  std::string reason;
  uint64_t outbox_id = 0;
};

// The kind's name as the other libraries spell it ("joined", "catching_up", ...).
const char* KindName(FollowerEvent::Kind kind);

class Follower {
 public:
  using Handler = std::function<void(const FollowerEvent&)>;

  Follower(asio::any_io_executor executor, std::string user_id, std::string host, uint16_t port,
           Handler handler, FollowerOptions options = {});
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Connects and joins. A failure to connect is a kDisconnected like any other, and connecting
  // is tried again.
  void Start();

  // Puts `content` in the outbox; gives its id, which the kSent event carries.
  uint64_t Send(std::string content);

  // Stops, and leaves the room first when `leave` (what is left in the inbox is handed on
  // first, waiting at most `leave_timeout` in all); then runs `done` with how leaving went (a
  // lost connection's error when not connected). No other event follows.
  void Close(bool leave, std::function<void(base::Status)> done,
             std::chrono::milliseconds leave_timeout = std::chrono::seconds(2));

  // Every message known, oldest first: the history as far as it has been followed.
  const MessageLog& History() const { return known_; }
  bool joined() const { return joined_; }
  size_t outbox_size() const { return outbox_.size(); }
  // Calls made, for figures.
  uint64_t polls() const { return polls_; }
  uint64_t history_calls() const { return history_calls_; }

 private:
  struct Outgoing {
    uint64_t id;
    std::string content;
  };
  // The continuation of the current connection: callbacks of an older one are ignored.
  using Gen = uint64_t;

  void Connect();
  void OnJoined(MessageLog history);
  void Lose(const std::string& reason);
  void ArmPoll(std::chrono::milliseconds after);
  void Poll();
  void Reconcile();
  // Takes a new history in: what is new in it is handed on.
  void Absorb(MessageLog history, bool from_join);
  void SendNext();
  // Hands on the stored own send as the next message.
  void ConfirmOwn();
  // A failed call: a lost connection, or an error from the room (we are no member any more).
  void Failed(const base::Status& s);
  template <class F>
  auto Bind(F f) {
    return [w = std::weak_ptr<int>(token_), f = std::move(f)](auto&&... args) mutable {
      if (!w.expired()) f(std::forward<decltype(args)>(args)...);
    };
  }
  // Starts the call timer of a call of connection `gen`; the guard it gives ends with the call.
  std::shared_ptr<asio::steady_timer> Watch(Gen gen);
  void Emit(FollowerEvent e);
  void EmitMessage(const Message& m, bool own, uint64_t index);
  bool Live(Gen gen) const { return !closed_ && gen == gen_; }

  asio::any_io_executor executor_;
  const std::string user_id_;
  const std::string host_;
  const uint16_t port_;
  Handler handler_;
  const FollowerOptions options_;

  std::unique_ptr<Client> client_;
  Gen gen_ = 0;
  bool closed_ = false;
  bool connected_ = false;  // joined on the current connection
  bool joined_ = false;     // joined once
  bool down_ = false;       // lost, and kDisconnected said so; until joined again
  std::chrono::milliseconds backoff_{0};
  std::mt19937 random_;
  asio::steady_timer poll_timer_;
  asio::steady_timer retry_timer_;
  bool polling_ = false;     // a GetMessages or GetHistory call is under way
  bool poll_again_ = false;  // asked for while one was under way
  uint64_t arm_seq_ = 0;     // the poll timer's current arming
  std::shared_ptr<int> token_ = std::make_shared<int>(0);  // callbacks run only while it lives

  MessageLog known_;
  // known_[reconciled_..] were handed on since the last Join or reconcile; which of them were
  // one's own sends (their timestamps are the local clock's).
  uint64_t reconciled_ = 0;
  std::vector<bool> own_since_;

  std::deque<Outgoing> outbox_;
  uint64_t next_outbox_id_ = 1;
  bool sending_ = false;
  // The outbox's first entry once sent: stored by the room (its reply said so) and not yet
  // handed on, or in doubt (a loss took the reply). Looked up in the next history taken in.
  struct Unconfirmed {
    bool stored;
    uint64_t poll;  // stored: handed on when a collection started after this number ends
  };
  std::optional<Unconfirmed> unconfirmed_;

  uint64_t polls_ = 0;
  uint64_t history_calls_ = 0;
};

}  // namespace chat::client

#endif  // CLIENT_FOLLOWER_H_
