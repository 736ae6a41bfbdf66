// Stack traces of the running program, with source paths and lines read from
// the executable's own debug line tables.
//
// Symbolisation uses GCC's libbacktrace, which reads the DWARF line tables of
// /proc/self/exe in process: no helper program, no symbol server, and inlined
// calls show as frames of their own. Its state is created at the first
// capture, so a process that never faults pays nothing for it at start-up.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace stacktrace {

struct Frame {
  std::string path;  // source file, relative to the source root
  int line = 0;
  std::string label;  // function name without namespace or parameters
};

using Trace = std::vector<Frame>;

// The caller's stack, innermost first, at most `maxFrames` frames; `skip`
// frames of the caller's own are left out. Only frames of the program's own
// source tree are kept (those with a relative path): frames of the C library
// or of code without line tables carry no place worth showing.
Trace Capture(int skip = 0, int maxFrames = 32);

// Like Capture, but first leaves out the innermost frames whose source path
// ends with one of `innerPaths`: the frames of a facility that raises faults
// on its caller's behalf, so that the trace starts where it was called. Path
// matching, unlike a frame count, holds whatever the compiler inlined.
Trace CaptureOutside(std::initializer_list<std::string_view> innerPaths, int maxFrames = 32);

// A demangled function name reduced to the function's own name: no return
// type, namespaces, classes, template arguments or parameters.
// "std::string ns::Box<int>::Get(int) const" -> "Get".
std::string FunctionLabel(std::string_view demangled);

// A type's name without its namespace or class qualification; template
// arguments stay as they are. std::out_of_range -> "out_of_range".
std::string TypeLabel(const std::type_info& type);

}  // namespace stacktrace
