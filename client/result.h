// Result<T>: the outcome of one call, a reply value or the error that took its place (the
// server's error text unchanged, or the client's own text for a lost connection).
//
// Example:
//   chat::client::Result<bool> r = client.SendMessage({"ann", "hello", {}});
//   if (!r.ok()) std::cerr << r.status().text() << "\n";   // "client ann not found"
#ifndef CLIENT_RESULT_H_
#define CLIENT_RESULT_H_

#include <utility>

#include "chat/base/status.h"

namespace chat::client {

template <class T>
class Result {
 public:
  Result() = default;  // a default value, successful
  Result(T value) : value_(std::move(value)) {}
  // REQUIRES: !status.ok().
  Result(base::Status status) : status_(std::move(status)) {}

  bool ok() const { return status_.ok(); }
  const base::Status& status() const { return status_; }
  // The reply; a default value when !ok().
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }

 private:
  base::Status status_;
  T value_{};
};

}  // namespace chat::client

#endif  // CLIENT_RESULT_H_
