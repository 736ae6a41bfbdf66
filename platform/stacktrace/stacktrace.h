// Stack traces of the running program, with source paths and lines read from
// the executable's own debug line tables.
#pragma once

#include <string>
#include <vector>

namespace stacktrace {

struct Frame {
  std::string path;   // source file, relative to the source root
  int line = 0;
  std::string label;  // function name without namespace or parameters
};

using Trace = std::vector<Frame>;

// The caller's stack, innermost first, at most `maxFrames` frames; `skip`
// frames of the caller's own are left out.
Trace Capture(int skip = 0, int maxFrames = 32);

}  // namespace stacktrace
