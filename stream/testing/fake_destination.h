// A Destination that keeps every message it is handed, as hex, and can be told to fail.
#ifndef STREAM_TESTING_FAKE_DESTINATION_H_
#define STREAM_TESTING_FAKE_DESTINATION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chat/base/status.h"
#include "chat/stream/encoder.h"
#include "chat/stream/testing/hex.h"

namespace stream::testing {

// Keeps each write as one message, in hex. ForceError makes the write `after` writes from
// now fail with `status`, once.
class FakeDestination : public Destination {
 public:
  base::Status Write(std::span<const uint8_t> bytes) override {
    if (fail_in_ && (*fail_in_)-- == 0) {
      fail_in_.reset();
      return fail_with_;
    }
    messages.push_back(Hex(bytes));
    return base::Status();
  }

  void ForceError(base::Status status, int after = 0) {
    fail_with_ = std::move(status);
    fail_in_ = after;
  }

  std::vector<std::string> Take() { return std::exchange(messages, {}); }

  std::vector<std::string> messages;

 private:
  std::optional<int> fail_in_;
  base::Status fail_with_;
};

// Spaced hex of a text, for building expected messages.
inline std::string HexOf(std::string_view text) { return Hex(text); }

}  // namespace stream::testing

#endif  // STREAM_TESTING_FAKE_DESTINATION_H_
