#include "platform/lambda/fault.h"

namespace lambda {
namespace {

std::string OutOfRangeMessage(size_t index, size_t length) {
  return "index out of range: index " + std::to_string(index) + " in a list of length " +
         std::to_string(length);
}

}  // namespace

IndexOutOfRange::IndexOutOfRange(size_t index, size_t length)
    : std::out_of_range(OutOfRangeMessage(index, length)),
      // The constructor and `At` are only the messengers: the trace starts
      // at the checked access that went wrong, wherever `At` was inlined.
      trace_(stacktrace::CaptureOutside({"platform/lambda/fault.cpp", "platform/lambda/fault.h"})) {
}

}  // namespace lambda
