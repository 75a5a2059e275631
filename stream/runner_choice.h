// ReaderRunner: how a decoder runs the readers it builds, chosen when the decoder is made.
//
// Example:
//   StreamDecoder service(&source);  // ReaderRunner::kAsBuilt
//   StreamDecoder test(&source, nullptr, ReaderRunner::kSuspendingEverywhere);
#ifndef STREAM_RUNNER_CHOICE_H_
#define STREAM_RUNNER_CHOICE_H_

#include <cstdint>

namespace stream {

enum class ReaderRunner : uint8_t {
  // The synchronous runner wherever a reader cannot suspend: the service's choice.
  kAsBuilt,
  // The suspending runner at every level: the decoder keeps its tables to itself and marks every
  // reader it gives out as one that can suspend. Tests read each case both ways, so that a rule
  // the two runners apply differently shows.
  kSuspendingEverywhere,
};

}  // namespace stream

#endif  // STREAM_RUNNER_CHOICE_H_
