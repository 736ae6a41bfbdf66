#include "platform/stacktrace/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace stacktrace {
namespace {

// A partial trace beats none: whatever libbacktrace cannot read is left out.
void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // Made at the first capture, not at start-up: a process that never faults
  // never reads its line tables. Threaded, since any thread may fault.
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// Names from the line tables come either mangled or, for functions without
// linkage names, as written; only the mangled ones go through the demangler,
// which would otherwise read a plain "f" as the type float.
std::string SymbolLabel(const char* function) {
  std::string_view name(function);
  return FunctionLabel(name.starts_with("_Z") ? Demangle(function) : name);
}

// The build maps the source root away, so the program's own files have
// relative paths; the C library, the C++ runtime and system headers keep
// absolute ones (or climb out with "../").
bool InSourceTree(std::string_view path) {
  return !path.empty() && path.front() != '/' && !path.starts_with("../");
}

bool EndsWithAny(std::string_view path, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view suffix : suffixes) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

struct Collector {
  std::initializer_list<std::string_view> innerPaths;
  int skip = 0;
  size_t maxFrames = 0;
  bool inner = true;  // still among the innermost frames to leave out
  Trace trace;
};

int OnFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  Collector& collector = *static_cast<Collector*>(data);
  if (file == nullptr || function == nullptr) return 0;
  std::string_view path(file);
  // Files at the source root are recorded below the build directory, which
  // the build maps to ".".
  if (path.starts_with("./")) path.remove_prefix(2);
  if (collector.inner) {
    if (path == __FILE__ || EndsWithAny(path, collector.innerPaths)) return 0;
    collector.inner = false;
  }
  if (collector.skip > 0) {
    --collector.skip;
    return 0;
  }
  if (!InSourceTree(path)) return 0;
  collector.trace.push_back(Frame{std::string(path), line, SymbolLabel(function)});
  return collector.trace.size() >= collector.maxFrames ? 1 : 0;
}

Trace Collect(Collector collector) {
  if (collector.maxFrames == 0) return {};
  backtrace_state* state = State();
  if (state == nullptr) return {};
  backtrace_full(state, 0, OnFrame, IgnoreError, &collector);
  return std::move(collector.trace);
}

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Index just past the bracket that closes the one at `open`.
size_t SkipBalanced(std::string_view text, size_t open, char opening, char closing) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == opening) ++depth;
    if (text[i] == closing && --depth == 0) return i + 1;
  }
  return text.size();
}

bool IsOperatorAt(std::string_view text, size_t i) {
  constexpr std::string_view kOperator = "operator";
  if (!text.substr(i).starts_with(kOperator)) return false;
  size_t after = i + kOperator.size();
  return (i == 0 || !IsIdentifierChar(text[i - 1])) &&
         (after == text.size() || !IsIdentifierChar(text[after]));
}

// Index just past the operator's name that starts at `i`: "operator()",
// "operator<<", "operator new[]", "operator int".
size_t OperatorEnd(std::string_view text, size_t i) {
  size_t j = i + std::string_view("operator").size();
  std::string_view rest = text.substr(j);
  if (rest.starts_with("()") || rest.starts_with("[]")) return j + 2;
  if (rest.starts_with(" ")) {  // conversion, new or delete: up to the parameters
    while (j < text.size() && text[j] != '(') {
      j = text[j] == '<' ? SkipBalanced(text, j, '<', '>') : j + 1;
    }
    while (text[j - 1] == ' ') --j;
    return j;
  }
  while (j < text.size() &&
         std::string_view("+-*/%^&|~!=<>,").find(text[j]) != std::string_view::npos) {
    ++j;
  }
  return j;
}

// After a parameter list: qualifiers, then "::" when the list belongs to a
// function that encloses a local entity ("f()::{lambda()#1}::operator()").
bool OpensLocalScope(std::string_view text, size_t afterParameters) {
  std::string_view rest = text.substr(afterParameters);
  for (std::string_view qualifier : {" const", " volatile", " &&", " &"}) {
    if (rest.starts_with(qualifier)) rest.remove_prefix(qualifier.size());
  }
  return rest.starts_with("::");
}

}  // namespace

Trace Capture(int skip, int maxFrames) {
  return Collect(Collector{{}, skip, static_cast<size_t>(std::max(maxFrames, 0)), true, {}});
}

Trace CaptureOutside(std::initializer_list<std::string_view> innerPaths, int maxFrames) {
  return Collect(Collector{innerPaths, 0, static_cast<size_t>(std::max(maxFrames, 0)), true, {}});
}

std::string FunctionLabel(std::string_view demangled) {
  std::string_view name = demangled;
  if (size_t clone = name.find(" [clone "); clone != std::string_view::npos) {
    name = name.substr(0, clone);
  }
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  size_t start = 0;                             // where the last name component begins
  size_t end = std::string_view::npos;          // where it ends, once known
  size_t operatorEnd = std::string_view::npos;  // an operator's name ends here
  size_t i = 0;
  while (i < name.size() && end == std::string_view::npos) {
    char c = name[i];
    if (operatorEnd == std::string_view::npos && IsOperatorAt(name, i)) {
      start = i;
      operatorEnd = i = OperatorEnd(name, i);
    } else if (c == '<') {
      i = SkipBalanced(name, i, '<', '>');
    } else if (c == '{') {
      i = SkipBalanced(name, i, '{', '}');
    } else if (name.substr(i).starts_with(kAnonymous)) {
      i += kAnonymous.size();
    } else if (c == '(') {
      size_t close = SkipBalanced(name, i, '(', ')');
      if (OpensLocalScope(name, close)) {
        i = close;
      } else {
        end = i;
      }
    } else if (name.substr(i).starts_with("::")) {
      i += 2;
      start = i;
      operatorEnd = std::string_view::npos;
    } else if (c == ' ' && operatorEnd == std::string_view::npos) {
      start = ++i;  // what came before was the return type
    } else {
      ++i;
    }
  }
  if (operatorEnd != std::string_view::npos)
    return std::string(name.substr(start, operatorEnd - start));
  std::string_view label = name.substr(start, std::min(end, name.size()) - start);
  return std::string(label.substr(0, label.find('<')));  // template arguments
}

std::string TypeLabel(const std::type_info& type) {
  std::string name = Demangle(type.name());
  size_t start = 0;
  for (size_t i = 0; i < name.size();) {
    if (name[i] == '<') {
      i = SkipBalanced(name, i, '<', '>');
    } else if (name.compare(i, 2, "::") == 0) {
      i += 2;
      start = i;
    } else {
      ++i;
    }
  }
  return name.substr(start);
}

}  // namespace stacktrace
