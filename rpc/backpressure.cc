#include "chat/rpc/backpressure.h"

namespace rpc {

OutputBudget& ProcessOutputBudget() {
  // Never destroyed: writers of connections still open at exit count against it.
  static OutputBudget* const budget = new OutputBudget(kProcessOutputBudget);
  return *budget;
}

}  // namespace rpc
