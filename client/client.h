// Client: one connection to a chat server, over which any number of calls may be in flight at
// once, matched to their responses by sequence number. Each of the five methods comes in an
// asynchronous form, completed through any Asio completion token (a callback, asio::use_future
// or asio::use_awaitable) with a Result, and a blocking form. The server's error texts arrive
// unchanged as the Result's status; when the connection is lost, every call in flight fails with
// "client: connection lost: " and the reason, and later calls fail at once with the same text.
//
// Example (blocking; the client runs its own I/O thread):
//   chat::client::Client client;
//   base::Status s = client.Connect("localhost", 8080);
//   auto history = client.Join("ann");               // Result<std::vector<chat::Message>>
//   client.SendMessage({"ann", "hello", {}});
//
// Example (in a coroutine on the caller's io_context):
//   chat::client::Client client(co_await asio::this_coro::executor);
//   co_await client.AsyncConnect("::1", port, asio::use_awaitable);
//   auto r = co_await client.AsyncGetHistory(asio::use_awaitable);
//   chat::Message m{"ann", "hi", {}};   // named: g++ 12 miscompiles braced temporaries
//   co_await client.AsyncSendMessage(std::move(m), asio::use_awaitable);   // inside co_await
#ifndef CLIENT_CLIENT_H_
#define CLIENT_CLIENT_H_

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/use_future.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat/base/status.h"
#include "chat/client/result.h"
#include "chat/message/message.h"
#include "chat/stream/type_info.h"

namespace chat::client {

namespace internal {

class Connection;
using Done = std::function<void(base::Status)>;

std::shared_ptr<Connection> NewConnection(asio::any_io_executor executor);
asio::any_io_executor ExecutorOf(const Connection& connection);
// Both call `done` on the connection's executor, exactly once.
void StartConnect(const std::shared_ptr<Connection>& connection, std::string host, uint16_t port,
                  Done done);
// Writes the request header and `*arg`; `*reply` is filled before `done` runs with success.
// `arg` and `reply` must stay valid until then.
void StartCall(const std::shared_ptr<Connection>& connection, std::string service_method,
               const stream::TypeInfo& arg_type, const void* arg,
               const stream::TypeInfo& reply_type, void* reply, Done done);
void Close(const std::shared_ptr<Connection>& connection);

// Holds a pending completion handler with work on its executor, and hands it its result there.
template <class Handler>
class Completion {
 public:
  Completion(Handler handler, const asio::any_io_executor& io_executor)
      : work_(asio::prefer(asio::get_associated_executor(handler, io_executor),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  template <class R>
  void Complete(R result) {
    asio::dispatch(work_, [h = std::move(handler_), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }

 private:
  using HandlerExecutor = asio::associated_executor_t<Handler, asio::any_io_executor>;
  std::decay_t<decltype(asio::prefer(std::declval<HandlerExecutor>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
  Handler handler_;
};

template <class Arg, class Reply, class Handler>
struct CallState {
  CallState(Arg a, Handler h, const asio::any_io_executor& ex)
      : arg(std::move(a)), completion(std::move(h), ex) {}
  Arg arg;
  Reply reply{};
  Completion<Handler> completion;
};

}  // namespace internal

class Client {
 public:
  // A client whose socket and completions use `executor`; the caller runs its context. The
  // blocking calls must then be made from threads other than those running it.
  explicit Client(asio::any_io_executor executor);
  // A client that runs its own I/O thread; any form of call may be used from any thread.
  Client();
  // Closes the connection; calls still in flight fail.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  asio::any_io_executor executor() const { return internal::ExecutorOf(*connection_); }

  // Resolves `host` (a name, an IPv4 or an IPv6 address) and connects to the first address that
  // answers. Signature void(base::Status).
  template <class Token>
  auto AsyncConnect(std::string host, uint16_t port, Token&& token) {
    return asio::async_initiate<Token, void(base::Status)>(
        [c = connection_](auto handler, std::string host, uint16_t port) {
          auto completion = std::make_shared<internal::Completion<decltype(handler)>>(
              std::move(handler), internal::ExecutorOf(*c));
          internal::StartConnect(c, std::move(host), port,
                                 [completion](base::Status s) { completion->Complete(s); });
        },
        token, std::move(host), port);
  }
  base::Status Connect(std::string host, uint16_t port) {
    return AsyncConnect(std::move(host), port, asio::use_future).get();
  }

  // Any method: writes a Request for `service_method` and `arg`, and reads the reply as Reply.
  // Signature void(Result<Reply>).
  template <class Reply, class Arg, class Token>
  auto AsyncCall(std::string service_method, Arg arg, Token&& token) {
    return asio::async_initiate<Token, void(Result<Reply>)>(
        [c = connection_](auto handler, std::string method, Arg arg) {
          using State = internal::CallState<Arg, Reply, decltype(handler)>;
          auto state =
              std::make_shared<State>(std::move(arg), std::move(handler), internal::ExecutorOf(*c));
          internal::StartCall(
              c, std::move(method), stream::TypeOf<Arg>(), &state->arg, stream::TypeOf<Reply>(),
              &state->reply, [state](base::Status s) {
                if (s.ok()) {
                  state->completion.Complete(Result<Reply>(std::move(state->reply)));
                } else {
                  state->completion.Complete(Result<Reply>(std::move(s)));
                }
              });
        },
        token, std::move(service_method), std::move(arg));
  }
  template <class Reply, class Arg>
  Result<Reply> Call(std::string service_method, Arg arg) {
    return AsyncCall<Reply>(std::move(service_method), std::move(arg), asio::use_future).get();
  }

  // The five methods of the chat room; doc/protocol.md has their replies and error texts.
  template <class Token>
  auto AsyncJoin(std::string user_id, Token&& token) {
    return AsyncCall<std::vector<Message>>("ChatServer.Join", std::move(user_id),
                                           std::forward<Token>(token));
  }
  template <class Token>
  auto AsyncSendMessage(Message message, Token&& token) {
    return AsyncCall<bool>("ChatServer.SendMessage", std::move(message),
                           std::forward<Token>(token));
  }
  template <class Token>
  auto AsyncGetMessages(std::string user_id, Token&& token) {
    return AsyncCall<std::vector<Message>>("ChatServer.GetMessages", std::move(user_id),
                                           std::forward<Token>(token));
  }
  template <class Token>
  auto AsyncLeave(std::string user_id, Token&& token) {
    return AsyncCall<bool>("ChatServer.Leave", std::move(user_id), std::forward<Token>(token));
  }
  template <class Token>
  auto AsyncGetHistory(Token&& token) {
    return AsyncCall<std::vector<Message>>("ChatServer.GetHistory", std::string(),
                                           std::forward<Token>(token));
  }

  Result<std::vector<Message>> Join(std::string user_id) {
    return AsyncJoin(std::move(user_id), asio::use_future).get();
  }
  Result<bool> SendMessage(Message message) {
    return AsyncSendMessage(std::move(message), asio::use_future).get();
  }
  Result<std::vector<Message>> GetMessages(std::string user_id) {
    return AsyncGetMessages(std::move(user_id), asio::use_future).get();
  }
  Result<bool> Leave(std::string user_id) {
    return AsyncLeave(std::move(user_id), asio::use_future).get();
  }
  Result<std::vector<Message>> GetHistory() { return AsyncGetHistory(asio::use_future).get(); }

  // Closes the connection; calls in flight fail with "client: connection lost: closed".
  void Close() { internal::Close(connection_); }

 private:
  // With the constructor without executor: the context, kept running until destruction.
  std::unique_ptr<asio::io_context> own_context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> own_work_;
  std::shared_ptr<internal::Connection> connection_;
  std::thread own_thread_;
};

}  // namespace chat::client

#endif  // CLIENT_CLIENT_H_
