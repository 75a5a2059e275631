// Session: one member in the room, as chat-client runs it. Joins, shows the history, sends each
// line as a message in the order typed, collects what the others say about once a second, and
// at the end sends what is left, collects the rest and leaves.
//
// Everything runs on the io_context's one thread.
#ifndef CLIENT_CHAT_SESSION_H_
#define CLIENT_CHAT_SESSION_H_

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/base/status.h"
#include "chat/client/chat_console.h"
#include "chat/client/client.h"

namespace chat::console {

// What a member can type on a terminal besides messages.
inline constexpr char kCommandList[] =
    "  /history   show the whole history of the room\n"
    "  /help      show this help\n"
    "  /quit      leave the room and exit (so do Ctrl-D on an empty line, and Ctrl-C)\n"
    "A line that starts with // is sent with its first slash removed.";

struct Options {
  std::string host = "localhost";
  uint16_t port = 8080;
  std::string user;
};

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
  // Where the session stands. Sends and collections in flight are apart from it: a send may
  // still be under way while the session ends, and a collection while it leaves.
  enum class Phase {
    kConnecting,  // connecting and joining; no input yet
    kJoined,      // sending what is typed and collecting what is said
    kEnding,      // asked to leave: sending what is left, no more input
    kLeaving,     // the last collection and the Leave call under way
    kFailed,      // an error was reported; the loop stops
  };

  std::string Where() const;
  void Queue(std::string content);
  void SendNext();
  void ArmPoll();
  void Collect(std::function<void()> then);
  void StartCollection();
  void ShowHistory();
  // Leaves the room once what was typed before has been sent.
  void End();
  void MaybeFinish();
  void OnSignal(const asio::error_code& ec);
  void Fail(const base::Status& s, std::string_view what);
  void Fail(const std::string& text);
  void Stop(int status);

  asio::io_context& io_;
  const Options options_;
  Console& console_;
  chat::client::Client client_;
  asio::steady_timer poll_timer_;
  asio::signal_set signals_;
  std::function<void()> on_started_;
  std::deque<std::string> outgoing_;
  std::vector<std::function<void()>> after_next_collection_;
  Phase phase_ = Phase::kConnecting;
  bool sending_ = false;     // a SendMessage call is under way
  bool collecting_ = false;  // a GetMessages call is under way
  int exit_status_ = 1;
};

}  // namespace chat::console

#endif  // CLIENT_CHAT_SESSION_H_
