// Status: the outcome of an operation that can fail, carrying the exact error text that will
// reach a client or a log line. Nothing in this project throws across a library boundary.
//
// Example:
//   Status s = cursor.ReadText("std::string", &text);
//   if (!s.ok()) return s;
#ifndef STREAM_STATUS_H_
#define STREAM_STATUS_H_

#include <string>
#include <string_view>
#include <utility>

namespace stream {

// Begins every error text that the stream encoding makes itself.
inline constexpr std::string_view kStreamErrorPrefix = "strm: ";

class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  static Status Error(std::string text) { return Status(std::move(text)); }
  // The text with the stream error prefix in front of it.
  static Status StreamError(std::string_view text) {
    std::string t;
    t.reserve(kStreamErrorPrefix.size() + text.size());
    t.append(kStreamErrorPrefix).append(text);
    return Status(std::move(t));
  }

  bool ok() const { return !failed_; }
  // The error text; empty on success.
  const std::string& text() const { return text_; }

  friend bool operator==(const Status& a, const Status& b) {
    return a.failed_ == b.failed_ && a.text_ == b.text_;
  }

 private:
  explicit Status(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

}  // namespace stream

// Returns the status from the enclosing function when it is an error.
#define STREAM_RETURN_IF_ERROR(expr)             \
  do {                                           \
    ::stream::Status status_macro_ = (expr);     \
    if (!status_macro_.ok()) return status_macro_; \
  } while (0)

// The same for a coroutine: co_returns the status when it is an error.
#define STREAM_CO_RETURN_IF_ERROR(expr)         \
  do {                                          \
    ::stream::Status co_status_ = (expr);       \
    if (!co_status_.ok()) co_return co_status_; \
  } while (0)

#endif  // STREAM_STATUS_H_
