// Status: the outcome of an operation that can fail, carrying the exact error text that will
// reach a client or a log line. Nothing in this project throws across a library boundary.
//
// Example:
//   Status s = cursor.ReadText("std::string", &text);
//   if (!s.ok()) return s;
#ifndef BASE_STATUS_H_
#define BASE_STATUS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Begins every error text that the stream encoding makes itself.
inline constexpr std::string_view kStreamErrorPrefix = "strm: ";
// The end-of-stream text: a source gives it when the peer ended the stream cleanly, and the
// decoder gives it when a stream ends between messages.
inline constexpr std::string_view kEofText = "EOF";

class [[nodiscard]] Status {
 public:
  // What kind of failure a status is, beside its text, so that callers that act on the kind
  // need not compare texts.
  enum class Code : uint8_t {
    kOk,           // success
    kError,        // any other failure: a refused call, a local limit, an out-of-range value
    kEndOfStream,  // the stream (or a message) ended cleanly where a value could begin
    kStream,       // made by the stream encoding itself (StreamError)
    kConnection,   // the connection failed; the text is the system's
  };

  Status() = default;  // success

  static Status Error(std::string text) { return Status(Code::kError, std::move(text)); }
  // The text with the stream error prefix in front of it.
  static Status StreamError(std::string_view text) {
    std::string t;
    t.reserve(kStreamErrorPrefix.size() + text.size());
    t.append(kStreamErrorPrefix).append(text);
    return Status(Code::kStream, std::move(t));
  }
  static Status ConnectionError(std::string text) {
    return Status(Code::kConnection, std::move(text));
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // The error text; empty on success.
  const std::string& text() const { return text_; }

  friend bool operator==(const Status& a, const Status& b) {
    return a.code_ == b.code_ && a.text_ == b.text_;
  }

 private:
  friend Status EofStatus();

  Status(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code_ = Code::kOk;
  std::string text_;
};

// The clean end of the stream; the one way to make it.
inline Status EofStatus() { return Status(Status::Code::kEndOfStream, std::string(kEofText)); }
inline bool IsEof(const Status& s) { return s.code() == Status::Code::kEndOfStream; }

}  // namespace base

// Returns the status from the enclosing function when it is an error.
#define BASE_RETURN_IF_ERROR(expr)                 \
  do {                                             \
    ::base::Status status_macro_ = (expr);         \
    if (!status_macro_.ok()) return status_macro_; \
  } while (0)

// The same for a coroutine: co_returns the status when it is an error.
#define BASE_CO_RETURN_IF_ERROR(expr)           \
  do {                                          \
    ::base::Status co_status_ = (expr);         \
    if (!co_status_.ok()) co_return co_status_; \
  } while (0)

#endif  // BASE_STATUS_H_
