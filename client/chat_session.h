// Session: one member in the room, as chat-client runs it, on a Follower: warns when the history
// shows the name in the room already, joins, shows the end of the history, sends each line as a
// message in the order typed, shows everything said in the room, each message once, and at the
// end sends what is left, collects the rest and leaves. A lost connection is said and mended
// (or, with exit_on_disconnect, ends the session with status 1).
//
// Everything runs on the io_context's one thread.
#ifndef CLIENT_CHAT_SESSION_H_
#define CLIENT_CHAT_SESSION_H_

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/base/status.h"
#include "chat/client/chat_console.h"
#include "chat/client/client.h"
#include "chat/client/follower.h"

namespace chat::console {

// What a member can type on a terminal besides messages.
inline constexpr char kCommandList[] =
    "  /history   show the whole history of the room, through $PAGER (less when unset)\n"
    "  /history N show the last N messages\n"
    "  /help      show this help\n"
    "  /quit      leave the room and exit (so do Ctrl-D on an empty line, and Ctrl-C)\n"
    "A line that starts with // is sent with its first slash removed.";

struct Options {
  std::string host = "localhost";
  uint16_t port = 8080;
  std::string user;
  bool exit_on_disconnect = false;
  chat::client::FollowerOptions follower;
};

// Messages shown on joining; /history shows the rest.
inline constexpr size_t kShownOnJoin = 50;

class Session {
 public:
  Session(asio::io_context& io, Options options, Console& console);

  // Connects and joins; the io_context stops when the session has ended.
  void Start();

  // Runs once the member has joined.
  void OnStarted(std::function<void()> f) { on_started_ = std::move(f); }

  // A line of input, or the end of input.
  void OnInput(std::optional<std::string> line);

  // 0 after leaving the room, 130 when interrupted before, 1 on failure.
  int exit_status() const { return exit_status_; }

 private:
  enum class Phase {
    kConnecting,  // looking at the history and joining; no input yet
    kJoined,      // sending what is typed and showing what is said
    kEnding,      // asked to leave: sending what is left, no more input
    kLeaving,     // the last collection and the Leave call under way
    kDone,
  };

  std::string Where() const;
  void LookBeforeJoining();
  void StartFollowing();
  void OnEvent(const chat::client::FollowerEvent& e);
  // The last `n` messages of the history known (all of them for n = 0, through the pager on a
  // terminal).
  void ShowHistory(size_t n, bool page);
  void ShowTail(size_t n);
  void End();
  void MaybeFinish();
  void OnSignal(const asio::error_code& ec);
  void Fail(const std::string& text);
  void Stop(int status);

  asio::io_context& io_;
  const Options options_;
  Console& console_;
  std::unique_ptr<chat::client::Client> looker_;  // the look at the history before joining
  std::unique_ptr<chat::client::Follower> follower_;
  asio::signal_set signals_;
  std::function<void()> on_started_;
  Phase phase_ = Phase::kConnecting;
  int exit_status_ = 1;
};

}  // namespace chat::console

#endif  // CLIENT_CHAT_SESSION_H_
