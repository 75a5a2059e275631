#include "chat/client/chat_session.h"

#include <signal.h>

#include <chrono>
#include <utility>

namespace chat::console {
namespace {

constexpr std::chrono::seconds kPollInterval{1};
constexpr std::string_view kLostPrefix = "client: connection lost: ";

}  // namespace

Session::Session(asio::io_context& io, Options options, Console& console)
    : io_(io),
      options_(std::move(options)),
      console_(console),
      client_(io.get_executor()),
      poll_timer_(io),
      signals_(io, SIGINT, SIGTERM, SIGHUP) {}

void Session::Start() {
  signals_.async_wait([this](const asio::error_code& ec, int) { OnSignal(ec); });
  client_.AsyncConnect(options_.host, options_.port, [this](base::Status s) {
    if (!s.ok()) {
      return Fail("cannot connect to " + Where() + ": " + s.text());
    }
    client_.AsyncJoin(options_.user, [this](chat::client::Result<std::vector<Message>> r) {
      if (!r.ok()) return Fail(r.status(), "join");
      for (const Message& m : r.value()) console_.ShowMessage(m, false);
      phase_ = Phase::kJoined;
      if (console_.interactive()) {
        console_.Note("You are " + Visible(options_.user) + " on " + Where() +
                      ". /help lists the commands.");
      }
      ArmPoll();
      if (on_started_) on_started_();
    });
  });
}

void Session::OnInput(std::optional<std::string> line) {
  if (phase_ != Phase::kJoined) return;
  if (!line) return End();
  if (!console_.interactive()) return Queue(std::move(*line));
  std::string_view text = *line;
  if (text.empty()) return;
  if (text.starts_with("//")) return Queue(std::string(text.substr(1)));
  if (!text.starts_with("/")) return Queue(std::move(*line));
  if (text == "/quit") return End();
  if (text == "/help")
    return console_.Note(std::string("Type a line and press Enter to send it. Commands:\n") +
                         kCommandList);
  if (text == "/history") return ShowHistory();
  console_.Error("unknown command " + Visible(text) + "; /help lists the commands");
}

void Session::End() {
  if (phase_ != Phase::kJoined) return;
  phase_ = Phase::kEnding;
  console_.StopEditing();
  MaybeFinish();
}

std::string Session::Where() const {
  bool v6 = options_.host.find(':') != std::string::npos;
  return (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(options_.port);
}

void Session::Queue(std::string content) {
  outgoing_.push_back(std::move(content));
  SendNext();
}

// One message at a time: the room runs the calls of a connection side by side, so only waiting
// for each reply keeps the messages in the order they were typed.
void Session::SendNext() {
  if (sending_ || outgoing_.empty()) return;
  if (phase_ != Phase::kJoined && phase_ != Phase::kEnding) return;
  sending_ = true;
  Message m{options_.user, std::move(outgoing_.front()), {}};
  outgoing_.pop_front();
  std::string content = m.Content;
  client_.AsyncSendMessage(std::move(m), [this, content](chat::client::Result<bool> r) {
    if (!r.ok()) return Fail(r.status(), "send");
    auto next = [this] {
      sending_ = false;
      SendNext();
      MaybeFinish();
    };
    if (!console_.interactive()) return next();
    // What the others said before it is shown first: the inbox holds it now.
    Collect([this, content, next] {
      console_.ShowMessage({options_.user, content, stream::Timestamp::Now()}, true);
      next();
    });
  });
}

void Session::ArmPoll() {
  poll_timer_.expires_after(kPollInterval);
  poll_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec || phase_ != Phase::kJoined) return;
    Collect([this] {
      if (phase_ == Phase::kJoined) return ArmPoll();
      MaybeFinish();
    });
  });
}

// Collects the inbox, prints what was in it and then runs `then`. A collection that was asked
// for while another was under way runs after it, so that everything stored before the ask is
// printed before `then` runs, and in the order the room stored it.
void Session::Collect(std::function<void()> then) {
  after_next_collection_.push_back(std::move(then));
  if (!collecting_) StartCollection();
}

void Session::StartCollection() {
  collecting_ = true;
  auto thens = std::move(after_next_collection_);
  after_next_collection_.clear();
  client_.AsyncGetMessages(
      options_.user,
      [this, thens = std::move(thens)](chat::client::Result<std::vector<Message>> r) mutable {
        collecting_ = false;
        if (!r.ok()) return Fail(r.status(), "poll");
        for (const Message& m : r.value()) console_.ShowMessage(m, false);
        for (auto& then : thens) then();
        if (!collecting_ && !after_next_collection_.empty() && phase_ != Phase::kFailed)
          StartCollection();
      });
}

void Session::ShowHistory() {
  client_.AsyncGetHistory([this](chat::client::Result<std::vector<Message>> r) {
    if (!r.ok()) return Fail(r.status(), "history");
    console_.Note("-- the whole history: " + std::to_string(r.value().size()) + " messages --");
    for (const Message& m : r.value()) {
      console_.ShowMessage(m, m.UserID == options_.user);
    }
    console_.Note("-- end of the history --");
  });
}

// After the last send and collection: collect what is left for us, leave, and stop.
void Session::MaybeFinish() {
  if (phase_ != Phase::kEnding || sending_ || collecting_ || !outgoing_.empty()) return;
  phase_ = Phase::kLeaving;
  poll_timer_.cancel();
  Collect([this] {
    client_.AsyncLeave(options_.user, [this](chat::client::Result<bool> r) {
      if (!r.ok()) return Fail(r.status(), "leave");
      Stop(0);
    });
  });
}

void Session::OnSignal(const asio::error_code& ec) {
  if (ec) return;
  if (phase_ != Phase::kJoined) {
    // A second interrupt, or one before joining: do not wait any longer.
    console_.StopEditing();
    return Stop(130);
  }
  End();
  signals_.async_wait([this](const asio::error_code& ec, int) { OnSignal(ec); });
}

void Session::Fail(const base::Status& s, std::string_view what) {
  std::string_view text = s.text();
  if (text.starts_with(kLostPrefix)) {
    text.remove_prefix(kLostPrefix.size());
    return Fail("lost the connection to " + Where() + ": " + std::string(text));
  }
  Fail(std::string(what) + ": " + std::string(text));
}

void Session::Fail(const std::string& text) {
  if (phase_ == Phase::kFailed) return;
  phase_ = Phase::kFailed;
  console_.StopEditing();
  console_.Error(text);
  Stop(1);
}

void Session::Stop(int status) {
  exit_status_ = status;
  poll_timer_.cancel();
  signals_.cancel();
  client_.Close();
  io_.stop();
}

}  // namespace chat::console
