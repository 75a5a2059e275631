/*
 * Drives a chat client from its first connection to its exit status: one connection reads the
 * room's history to warn about a name already present, then a follower joins, its events become
 * console output and typed lines become messages or commands. Control moves by callbacks, and
 * phase_ decides what each may still do: input counts while it is kJoined, kEnding waits for the
 * outbox to empty, kLeaving for the follower to close, and kDone is final. Failures and normal
 * ends meet in Stop, which records the exit status and stops the io_context.
 */
#include "chat/client/chat_session.h"

#include <signal.h>

#include <unordered_map>
#include <utility>

#include "chat/client/message_log.h"

namespace chat::console {
namespace {

constexpr std::string_view kLostPrefix = "client: connection lost: ";

// Drops the client's own prefix, since callers have already written "lost the connection to" or
// "cannot connect to" before the reason.
std::string Reason(std::string_view text) {
  if (text.starts_with(kLostPrefix)) text.remove_prefix(kLostPrefix.size());
  return std::string(text);
}

// Who the history shows in the room: read from the wire a message at a time, keeping only the
// room's join and leave notices' verdict per user id.
struct PresenceScan {
  std::unordered_map<std::string, bool> present;
  Message scratch;
  bool pending = false;

  // Judges the message last read into scratch. list_append hands out scratch before it is filled,
  // so a message can be judged only when the next one begins or, for the last, when Present asks.
  void Take() {
    if (!pending) return;
    pending = false;
    std::string_view c = scratch.Content;
    if (scratch.UserID != kSystemUser || !c.starts_with("User [")) return;
    c.remove_prefix(6);
    if (c.ends_with("] joined")) {
      // For "User [ann] joined" the prefix is gone and "ann] joined" is left; taking off the 8
      // bytes of "] joined" gives "ann". A later notice overwrites an earlier one, so the last
      // verdict stands.
      present[std::string(c.substr(0, c.size() - 8))] = true;
    } else if (c.ends_with("] left")) {
      present[std::string(c.substr(0, c.size() - 6))] = false;
    }
  }
  bool Present(const std::string& user) {
    Take();
    auto it = present.find(user);
    return it != present.end() && it->second;
  }

  // Describes the scan to the decoder as a list of messages, though every element is the same
  // scratch. Memory therefore grows with the number of user ids in notices, not with the length of
  // the history.
  static const stream::TypeInfo& StreamType() {
    static const stream::TypeInfo info = [] {
      stream::TypeInfo t =
          stream::internal::Leaf<PresenceScan>(stream::Kind::kList, "std::vector<chat::Message>");
      t.elem = &stream::TypeOf<Message>;
      t.seq_size = [](const void*) -> size_t { return 0; };
      t.list_append = [](void* v) -> void* {
        auto* scan = static_cast<PresenceScan*>(v);
        scan->Take();
        scan->pending = true;
        return &scan->scratch;
      };
      t.list_reserve = [](void*, size_t) {};
      t.list_clear = [](void* v) {
        auto* scan = static_cast<PresenceScan*>(v);
        scan->pending = false;
        scan->present.clear();
      };
      return t;
    }();
    return info;
  }
};

}  // namespace

Session::Session(asio::io_context& io, Options options, Console& console)
    : io_(io),
      options_(std::move(options)),
      console_(console),
      signals_(io, SIGINT, SIGTERM, SIGHUP) {}

// The signal wait comes first, so that an interrupt can end the program while it is still
// connecting.
void Session::Start() {
  signals_.async_wait([this](const asio::error_code& ec, int) { OnSignal(ec); });
  LookBeforeJoining();
}

// A name already in the room is taken over by joining (its inbox is replaced): say so first.
void Session::LookBeforeJoining() {
  looker_ = std::make_unique<chat::client::Client>(io_.get_executor());
  looker_->AsyncConnect(options_.host, options_.port, [this](base::Status s) {
    if (!s.ok()) return Fail("cannot connect to " + Where() + ": " + s.text());
    looker_->AsyncCall<PresenceScan>(
        "ChatServer.GetHistory", std::string(), [this](chat::client::Result<PresenceScan> r) {
          if (!r.ok()) {
            return Fail("lost the connection to " + Where() + ": " + Reason(r.status().text()));
          }
          looker_->Close();
          if (r.value().Present(options_.user)) {
            console_.Error("warning: the history shows " + Visible(options_.user) +
                           " in the room already; joining takes that name over");
          }
          StartFollowing();
        });
  });
}

void Session::StartFollowing() {
  chat::client::FollowerOptions o = options_.follower;
  // ShowTail prints from the follower's log once the join is reported.
  o.replay_history = false;  // the end of it is shown instead
  follower_ = std::make_unique<chat::client::Follower>(
      io_.get_executor(), options_.user, options_.host, options_.port,
      [this](const chat::client::FollowerEvent& e) { OnEvent(e); }, o);
  follower_->Start();
}

void Session::OnEvent(const chat::client::FollowerEvent& e) {
  using Kind = chat::client::FollowerEvent::Kind;
  switch (e.kind) {
    case Kind::kJoined:
      if (console_.interactive()) {
        ShowTail(kShownOnJoin);
        console_.Note("You are " + Visible(options_.user) + " on " + Where() +
                      ". /help lists the commands.");
      } else {
        ShowTail(0);
      }
      // Set before on_started_ runs, because that starts the input and OnInput drops lines in any
      // other phase.
      phase_ = Phase::kJoined;
      if (on_started_) on_started_();
      return;
    case Kind::kMessage:
      // Off a terminal one's own messages are not echoed: the script has them.
      if (e.own && !console_.interactive()) return;
      console_.ShowMessage(e.message, e.message.UserID == options_.user);
      return;
    case Kind::kCatchingUp:
      return;
    case Kind::kDisconnected:
      // Without a join so far there is no session to resume, so this ends the program whatever
      // exit_on_disconnect says.
      if (!follower_->joined()) {
        return Fail("cannot connect to " + Where() + ": " + Reason(e.reason));
      }
      if (options_.exit_on_disconnect) {
        return Fail("lost the connection to " + Where() + ": " + Reason(e.reason));
      }
      console_.Error("lost the connection to " + Where() + ": " + Reason(e.reason) +
                     "; connecting again (what you type is sent once back)");
      return;
    case Kind::kReconnected:
      console_.Note("connected again to " + Where() + "; nothing was missed");
      return;
    case Kind::kRestarted:
      console_.Note("connected again to " + Where() +
                    ": the server has restarted, and its history is a new one");
      ShowTail(console_.interactive() ? kShownOnJoin : 0);
      return;
    case Kind::kSent:
      // Matters while ending: the last message to go out lets the session leave.
      return MaybeFinish();
  }
}

// The last n messages known (all for n = 0), and how many more /history shows.
void Session::ShowTail(size_t n) {
  const chat::client::MessageLog& log = follower_->History();
  // With 50 messages and n = 20 this starts at 30; with n = 0, or n at least the size, it starts
  // at 0.
  size_t from = n == 0 || log.size() <= n ? 0 : log.size() - n;
  if (from > 0) {
    console_.Note("-- " + std::to_string(from) +
                  " earlier messages: /history shows them all, /history N the last N --");
  }
  for (size_t i = from; i < log.size(); ++i) {
    Message m = log.At(i);
    console_.ShowMessage(m, m.UserID == options_.user);
  }
}

void Session::ShowHistory(size_t n, bool page) {
  const chat::client::MessageLog& log = follower_->History();
  if (!page) {
    size_t from = n == 0 || log.size() <= n ? 0 : log.size() - n;
    console_.Note("-- the last " + std::to_string(log.size() - from) + " of " +
                  std::to_string(log.size()) + " messages --");
    for (size_t i = from; i < log.size(); ++i) {
      Message m = log.At(i);
      console_.ShowMessage(m, m.UserID == options_.user);
    }
    console_.Note("-- end of the history --");
    return;
  }
  std::string text;
  for (size_t i = 0; i < log.size(); ++i) {
    Message m = log.At(i);
    text += console_.Format(m, m.UserID == options_.user);
    text += '\n';
  }
  console_.Page(std::move(text), [] {});
}

void Session::OnInput(std::optional<std::string> line) {
  if (phase_ != Phase::kJoined) return;
  if (!line) return End();
  if (!console_.interactive()) {
    follower_->Send(std::move(*line));
    return;
  }
  std::string_view text = *line;
  if (text.empty()) return;
  if (text.starts_with("//")) {
    // One slash is dropped, so "//quit" sends the text "/quit" instead of running the command.
    follower_->Send(std::string(text.substr(1)));
    return;
  }
  if (!text.starts_with("/")) {
    follower_->Send(std::move(*line));
    return;
  }
  if (text == "/quit") return End();
  if (text == "/help")
    return console_.Note(std::string("Type a line and press Enter to send it. Commands:\n") +
                         kCommandList);
  if (text == "/history") return ShowHistory(0, /*page=*/true);
  if (text.starts_with("/history ")) {
    std::string_view count = text.substr(9);
    size_t n = 0;
    // At most 18 digits keeps the value below 10^18, which a 64-bit size_t holds. The loop may
    // wrap on longer or non-digit input, but digits is then false and n is not used.
    bool digits = !count.empty() && count.size() <= 18;
    for (char c : count) {
      if (c < '0' || c > '9') digits = false;
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (digits && n > 0) return ShowHistory(n, /*page=*/false);
    return console_.Error("/history takes a count of messages above 0, not " + Visible(count));
  }
  console_.Error("unknown command " + Visible(text) + "; /help lists the commands");
}

void Session::End() {
  if (phase_ != Phase::kJoined) return;
  phase_ = Phase::kEnding;
  console_.StopEditing();
  // With nothing waiting to be sent no kSent event would follow, so the check is made here too.
  MaybeFinish();
}

std::string Session::Where() const {
  // A colon marks an IPv6 address, which needs brackets to keep the port apart: "::1" and 8080
  // give "[::1]:8080".
  bool v6 = options_.host.find(':') != std::string::npos;
  return (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(options_.port);
}

// Once what was typed has been sent: collect what is left for us, leave, and stop.
void Session::MaybeFinish() {
  if (phase_ != Phase::kEnding || follower_->outbox_size() > 0) return;
  // Changed before closing, so that a further kSent event cannot close the follower a second time.
  phase_ = Phase::kLeaving;
  follower_->Close(/*leave=*/true, [this](base::Status s) {
    if (!s.ok()) return Fail("lost the connection to " + Where() + ": " + Reason(s.text()));
    Stop(0);
  });
}

void Session::OnSignal(const asio::error_code& ec) {
  // Stop cancels the wait, which arrives here as an error; returning leaves no new wait behind.
  if (ec) return;
  if (!console_.paging()) {
    if (phase_ != Phase::kJoined) {
      // A second interrupt, or one before joining: do not wait any longer.
      console_.StopEditing();
      return Stop(130);
    }
    End();
  }
  // While the pager runs, Ctrl-C is the pager's.
  signals_.async_wait([this](const asio::error_code& ec, int) { OnSignal(ec); });
}

void Session::Fail(const std::string& text) {
  if (phase_ == Phase::kDone) return;
  // Editing ends first, so that the error is printed as a plain line and no prompt is drawn again
  // under it.
  console_.StopEditing();
  console_.Error(text);
  Stop(1);
}

void Session::Stop(int status) {
  if (phase_ == Phase::kDone) return;
  // Set before anything is closed: a callback that reaches Fail or Stop from here on returns at
  // once, and the first exit status stands.
  phase_ = Phase::kDone;
  exit_status_ = status;
  signals_.cancel();
  if (follower_) follower_->Close(false, nullptr);
  if (looker_) looker_->Close();
  // The work guard in main keeps run() from returning by itself, so the loop has to be stopped
  // explicitly.
  io_.stop();
}

}  // namespace chat::console
