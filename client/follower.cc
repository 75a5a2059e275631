#include "chat/client/follower.h"

#include <asio/post.hpp>
#include <utility>

namespace chat::client {
namespace {

// The room's inbox holds this many; a collection this large may have lost some.
constexpr size_t kInboxCapacity = 100;

FollowerEvent NewEvent(FollowerEvent::Kind kind) {
  FollowerEvent e;
  e.kind = kind;
  return e;
}

}  // namespace

const char* KindName(FollowerEvent::Kind kind) {
  switch (kind) {
    case FollowerEvent::Kind::kJoined:
      return "joined";
    case FollowerEvent::Kind::kMessage:
      return "message";
    case FollowerEvent::Kind::kCatchingUp:
      return "catching_up";
    case FollowerEvent::Kind::kDisconnected:
      return "disconnected";
    case FollowerEvent::Kind::kReconnected:
      return "reconnected";
    case FollowerEvent::Kind::kRestarted:
      return "restarted";
    case FollowerEvent::Kind::kSent:
      return "sent";
  }
  return "?";
}

Follower::Follower(asio::any_io_executor executor, std::string user_id, std::string host,
                   uint16_t port, Handler handler, FollowerOptions options)
    : executor_(std::move(executor)),
      user_id_(std::move(user_id)),
      host_(std::move(host)),
      port_(port),
      handler_(std::move(handler)),
      options_(options),
      random_(std::random_device{}()),
      poll_timer_(executor_),
      retry_timer_(executor_) {}

Follower::~Follower() {
  closed_ = true;
  token_.reset();
  poll_timer_.cancel();
  retry_timer_.cancel();
  if (client_) client_->Close();
}

void Follower::Start() {
  asio::post(executor_, Bind([this] { Connect(); }));
}

uint64_t Follower::Send(std::string content) {
  uint64_t id = next_outbox_id_++;
  outbox_.push_back({id, std::move(content)});
  // Not at once: Send may be called from a handler in the middle of handing on.
  asio::post(executor_, Bind([this] { SendNext(); }));
  return id;
}

void Follower::Connect() {
  if (closed_) return;
  Gen gen = ++gen_;
  connected_ = false;
  client_ = std::make_unique<Client>(executor_);
  auto guard = Watch(gen);
  client_->AsyncConnect(host_, port_, Bind([this, gen, guard](base::Status s) {
                          if (!Live(gen)) return;
                          if (!s.ok()) {
                            guard->cancel();
                            return Lose(s.text());
                          }
                          client_->AsyncCall<MessageLog>(
                              "ChatServer.Join", user_id_,
                              Bind([this, gen, guard](Result<MessageLog> r) {
                                guard->cancel();
                                if (!Live(gen)) return;
                                if (!r.ok()) return Failed(r.status());
                                OnJoined(std::move(r).value());
                              }));
                        }));
}

void Follower::OnJoined(MessageLog history) {
  connected_ = true;
  down_ = false;
  backoff_ = std::chrono::milliseconds(0);
  if (!joined_) {
    joined_ = true;
    known_ = std::move(history);
    reconciled_ = known_.size();
    own_since_.clear();
    if (options_.replay_history) {
      for (size_t i = 0; i < known_.size(); ++i) EmitMessage(known_.At(i), false, i);
    }
    FollowerEvent e = NewEvent(FollowerEvent::Kind::kJoined);
    e.history_length = known_.size();
    Emit(std::move(e));
  } else {
    Absorb(std::move(history), /*from_join=*/true);
  }
  if (!connected_) return;  // closed or lost by a handler
  ArmPoll(options_.poll_interval);
  SendNext();
}

void Follower::Failed(const base::Status& s) {
  // Any error makes us join again: a lost connection, or the room no longer knowing us
  // ("client %s not found" after someone made us leave), where joining again is the remedy.
  Lose(s.text());
}

void Follower::Lose(const std::string& reason) {
  if (closed_) return;
  ++gen_;  // what the old connection still answers is ignored
  if (client_) client_->Close();
  connected_ = false;
  polling_ = false;
  poll_again_ = false;
  ++arm_seq_;
  poll_timer_.cancel();
  if (sending_) {
    sending_ = false;
    unconfirmed_ = Unconfirmed{false, 0};
  }
  if (!down_) {
    down_ = true;
    FollowerEvent e = NewEvent(FollowerEvent::Kind::kDisconnected);
    e.reason = reason;
    Emit(std::move(e));
    if (closed_) return;
  }
  backoff_ = backoff_.count() == 0 ? options_.backoff_initial
                                   : std::min(backoff_ * 2, options_.backoff_max);
  std::uniform_real_distribution<double> spread(0.0, options_.jitter);
  auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(backoff_ * (1.0 + spread(random_)));
  retry_timer_.expires_after(wait);
  retry_timer_.async_wait(Bind([this](const asio::error_code& ec) {
    if (!ec) Connect();
  }));
}

void Follower::ArmPoll(std::chrono::milliseconds after) {
  uint64_t arm = ++arm_seq_;
  poll_timer_.expires_after(after);
  poll_timer_.async_wait(Bind([this, arm](const asio::error_code& ec) {
    if (!ec && arm == arm_seq_) Poll();
  }));
}

void Follower::Poll() {
  if (closed_ || !connected_) return;
  if (polling_) {
    poll_again_ = true;
    return;
  }
  ++arm_seq_;  // a poll now stands for the one the timer was set for
  polling_ = true;
  uint64_t number = ++polls_;
  Gen gen = gen_;
  auto guard = Watch(gen);
  client_->AsyncGetMessages(
      user_id_, Bind([this, gen, guard, number](Result<std::vector<Message>> r) {
        guard->cancel();
        if (gen != gen_) return;
        polling_ = false;
        if (closed_) {
          // Closing: what this collection took from the inbox is shown still, as it is
          // nowhere else.
          for (Message& m : r.value()) {
            EmitMessage(m, false, known_.size());
            known_.Append(m);
          }
          return;
        }
        if (!r.ok()) return Failed(r.status());
        std::vector<Message>& got = r.value();
        if (got.size() >= kInboxCapacity) {
          // The inbox may have dropped some: the whole history says what was missed.
          return Reconcile();
        }
        for (Message& m : got) {
          uint64_t index = known_.size();
          known_.Append(m);
          own_since_.push_back(false);
          EmitMessage(m, false, index);
          if (!Live(gen)) return;
        }
        if (unconfirmed_ && unconfirmed_->stored && number > unconfirmed_->poll) ConfirmOwn();
        if (!Live(gen)) return;
        if (got.size() >= options_.many || poll_again_) {
          poll_again_ = false;
          return Poll();
        }
        ArmPoll(options_.poll_interval);
      }));
}

void Follower::Reconcile() {
  polling_ = true;
  ++history_calls_;
  Emit(NewEvent(FollowerEvent::Kind::kCatchingUp));
  Gen gen = gen_;
  if (!Live(gen)) return;
  auto guard = Watch(gen);
  client_->AsyncCall<MessageLog>("ChatServer.GetHistory", std::string(),
                                 Bind([this, gen, guard](Result<MessageLog> r) {
                                   guard->cancel();
                                   if (!Live(gen)) return;
                                   polling_ = false;
                                   if (!r.ok()) return Failed(r.status());
                                   Absorb(std::move(r).value(), /*from_join=*/false);
                                   if (!Live(gen)) return;
                                   poll_again_ = false;
                                   Poll();
                                   SendNext();
                                 }));
}

// The history continues what is known when it holds the reconciled part unchanged (its first
// and last messages are compared) and, after it, every message handed on since, in order; own
// sends are compared by sender and content, their timestamps being the local clock's.
void Follower::Absorb(MessageLog history, bool from_join) {
  const uint64_t known = known_.size();
  bool continues = history.size() >= reconciled_ &&
                   (reconciled_ == 0 || (history.Same(0, known_, 0) &&
                                         history.Same(reconciled_ - 1, known_, reconciled_ - 1)));
  std::vector<uint64_t> fresh;  // indices in `history` of what was not handed on
  if (continues) {
    uint64_t j = reconciled_;
    for (uint64_t i = reconciled_; i < history.size(); ++i) {
      if (j < known && history.Same(i, known_, j, own_since_[j - reconciled_])) {
        ++j;
      } else {
        fresh.push_back(i);
      }
    }
    continues = j == known;
  }
  known_ = std::move(history);
  reconciled_ = known_.size();
  own_since_.clear();
  const Gen gen = gen_;
  if (!continues) {
    FollowerEvent e = NewEvent(FollowerEvent::Kind::kRestarted);
    e.history_length = known_.size();
    Emit(std::move(e));
    if (unconfirmed_) {
      // Sent to a room that is gone: stored there, it counts as sent; in doubt, it goes again.
      if (unconfirmed_->stored && !outbox_.empty()) {
        FollowerEvent sent = NewEvent(FollowerEvent::Kind::kSent);
        sent.outbox_id = outbox_.front().id;
        outbox_.pop_front();
        unconfirmed_.reset();
        Emit(std::move(sent));
      }
      unconfirmed_.reset();
    }
    if (options_.replay_history) {
      for (size_t i = 0; i < known_.size() && Live(gen); ++i) {
        EmitMessage(known_.At(i), false, i);
      }
    }
    return;
  }
  if (from_join) Emit(NewEvent(FollowerEvent::Kind::kReconnected));
  for (uint64_t i : fresh) {
    if (!Live(gen)) return;
    bool own = unconfirmed_ && !outbox_.empty() && known_.UserID(i) == user_id_ &&
               known_.Content(i) == outbox_.front().content;
    EmitMessage(known_.At(i), own, i);
    if (own) {
      FollowerEvent sent = NewEvent(FollowerEvent::Kind::kSent);
      sent.outbox_id = outbox_.front().id;
      outbox_.pop_front();
      unconfirmed_.reset();
      Emit(std::move(sent));
    }
  }
  // Not found after a join: in doubt, it was not stored and goes again; stored (which a
  // history that continues always shows), it counts as sent rather than going twice. Not found
  // by a reconcile whose GetHistory went out before the SendMessage reply came: the next
  // collection hands it on.
  if (unconfirmed_ && from_join) {
    if (unconfirmed_->stored && !outbox_.empty()) {
      FollowerEvent sent = NewEvent(FollowerEvent::Kind::kSent);
      sent.outbox_id = outbox_.front().id;
      outbox_.pop_front();
      Emit(std::move(sent));
    }
    unconfirmed_.reset();
  }
}

void Follower::SendNext() {
  if (closed_ || !connected_ || sending_ || unconfirmed_ || outbox_.empty()) return;
  sending_ = true;
  Gen gen = gen_;
  auto guard = Watch(gen);
  Message m{user_id_, outbox_.front().content, {}};
  client_->AsyncSendMessage(std::move(m), Bind([this, gen, guard](Result<bool> r) {
                              guard->cancel();
                              if (!Live(gen)) return;
                              sending_ = false;
                              if (!r.ok()) return Failed(r.status());
                              // Stored: handed on after what the room stored before it, which
                              // a collection started from now on brings.
                              unconfirmed_ = Unconfirmed{true, polls_};
                              Poll();
                            }));
}

void Follower::ConfirmOwn() {
  if (outbox_.empty()) return;
  Outgoing out = std::move(outbox_.front());
  outbox_.pop_front();
  unconfirmed_.reset();
  Message m{user_id_, std::move(out.content), stream::Timestamp::Now()};
  uint64_t index = known_.size();
  known_.Append(m);
  own_since_.push_back(true);
  Gen gen = gen_;
  EmitMessage(m, true, index);
  FollowerEvent sent = NewEvent(FollowerEvent::Kind::kSent);
  sent.outbox_id = out.id;
  Emit(std::move(sent));
  if (Live(gen)) SendNext();
}

std::shared_ptr<asio::steady_timer> Follower::Watch(Gen gen) {
  auto timer = std::make_shared<asio::steady_timer>(executor_, options_.call_timeout);
  timer->async_wait(Bind([this, gen](const asio::error_code& ec) {
    if (ec || !Live(gen)) return;
    Lose("no answer for " + std::to_string(options_.call_timeout.count()) + " ms");
  }));
  return timer;
}

void Follower::Close(bool leave, std::function<void(base::Status)> done,
                     std::chrono::milliseconds leave_timeout) {
  const bool was_closed = closed_;
  closed_ = true;
  ++arm_seq_;
  poll_timer_.cancel();
  retry_timer_.cancel();
  auto finish = std::make_shared<std::function<void(base::Status)>>(std::move(done));
  auto end = [this, finish](base::Status s) {
    if (client_) client_->Close();
    if (*finish) {
      auto f = std::move(*finish);
      *finish = nullptr;
      f(std::move(s));
    }
  };
  if (was_closed || !leave) return asio::post(executor_, Bind([end] { end(base::Status()); }));
  if (!connected_) {
    return asio::post(
        executor_, Bind([end] {
          end(base::Status::ConnectionError("client: connection lost: not connected"));
        }));
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_, leave_timeout);
  timer->async_wait(Bind([end, leave_timeout](const asio::error_code& ec) {
    if (!ec) {
      end(base::Status::ConnectionError("client: connection lost: no answer for " +
                                        std::to_string(leave_timeout.count()) + " ms"));
    }
  }));
  // What is left in the inbox first, then leave.
  client_->AsyncGetMessages(user_id_, Bind([this, end, timer](Result<std::vector<Message>> r) {
                              if (r.ok()) {
                                for (Message& m : r.value()) {
                                  uint64_t index = known_.size();
                                  known_.Append(m);
                                  EmitMessage(m, false, index);
                                }
                              }
                              client_->AsyncLeave(user_id_, Bind([end, timer](Result<bool> r) {
                                                    timer->cancel();
                                                    end(r.status());
                                                  }));
                            }));
}

void Follower::Emit(FollowerEvent e) {
  if (handler_) handler_(e);
}

void Follower::EmitMessage(const Message& m, bool own, uint64_t index) {
  FollowerEvent e = NewEvent(FollowerEvent::Kind::kMessage);
  e.message = m;
  e.own = own;
  e.index = index;
  Emit(std::move(e));
}

}  // namespace chat::client
