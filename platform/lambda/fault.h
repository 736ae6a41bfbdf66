// Faults raised by the system's own code carry the stack trace of the point
// where they were raised; the runtime client reports it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/stacktrace/stacktrace.h"

namespace lambda {

// A list index outside the list: the checked access of `At` below.
class IndexOutOfRange : public std::out_of_range {
 public:
  IndexOutOfRange(size_t index, size_t length);
  const stacktrace::Trace& trace() const { return trace_; }

 private:
  stacktrace::Trace trace_;
};

// Checked access to a list element: raises IndexOutOfRange.
template <class T>
const T& At(const std::vector<T>& list, size_t index) {
  if (index >= list.size()) throw IndexOutOfRange(index, list.size());
  return list[index];
}

}  // namespace lambda
