// Stack traces captured in process, and the reduction of symbol names to labels.
#include "platform/stacktrace/stacktrace.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/lambda/fault.h"

namespace {

TEST(FunctionLabel, KeepsOnlyTheFunctionsOwnName) {
  struct Case {
    const char* demangled;
    const char* label;
  };
  for (const Case& c : {
           Case{"main", "main"},
           Case{"lambda::Start(platform::Status (*)(lambda::Context, lambda::SNSEvent))", "Start"},
           Case{"void ns::At<int>(std::vector<int, std::allocator<int> > const&)", "At"},
           Case{"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > "
                "ns::Box<int>::Get(int) const",
                "Get"},
           Case{"(anonymous namespace)::TakeFromEmptyList[abi:cxx11]()",
                "TakeFromEmptyList[abi:cxx11]"},
           Case{"(anonymous namespace)::Handle(lambda::Context, lambda::SNSEvent)", "Handle"},
           Case{"lambda::IndexOutOfRange::IndexOutOfRange(unsigned long, unsigned long)",
                "IndexOutOfRange"},
           Case{"ns::Widget::~Widget()", "~Widget"},
           Case{"ns::Run()::{lambda(int)#1}::operator()(int) const", "operator()"},
           Case{"std::vector<int, std::allocator<int> >::operator[](unsigned long)", "operator[]"},
           Case{"ns::Stream::operator<<(int)", "operator<<"},
           Case{"bool ns::operator< <int>(ns::X<int> const&, ns::X<int> const&)", "operator<"},
           Case{"ns::X::operator bool() const", "operator bool"},
           Case{"operator new(unsigned long)", "operator new"},
           Case{"ns::Outer<ns::Inner<(anonymous namespace)::T> >::Call()", "Call"},
           Case{"ns::Work() [clone .cold]", "Work"},
       }) {
    EXPECT_EQ(stacktrace::FunctionLabel(c.demangled), c.label) << c.demangled;
  }
}

namespace inner {
struct LocalFault {};
template <class T>
struct Wrapped {};
}  // namespace inner

TEST(TypeLabel, DropsNamespacesAndKeepsTemplateArguments) {
  EXPECT_EQ(stacktrace::TypeLabel(typeid(std::out_of_range)), "out_of_range");
  EXPECT_EQ(stacktrace::TypeLabel(typeid(lambda::IndexOutOfRange)), "IndexOutOfRange");
  EXPECT_EQ(stacktrace::TypeLabel(typeid(inner::LocalFault)), "LocalFault");
  EXPECT_EQ(stacktrace::TypeLabel(typeid(inner::Wrapped<inner::LocalFault>)),
            "Wrapped<(anonymous namespace)::inner::LocalFault>");
  EXPECT_EQ(stacktrace::TypeLabel(typeid(int)), "int");
}

[[gnu::noinline]] stacktrace::Trace CaptureHere(int maxFrames, int skip) {
  stacktrace::Trace trace = stacktrace::Capture(skip, maxFrames);
  asm volatile("");  // keeps the call from becoming a tail call
  return trace;
}

[[gnu::noinline]] stacktrace::Trace CaptureTwoDown(int maxFrames, int skip = 0) {
  stacktrace::Trace trace = CaptureHere(maxFrames, skip);
  asm volatile("");
  return trace;
}

TEST(Capture, StartsAtTheCallerWithRelativePaths) {
  stacktrace::Trace trace = CaptureTwoDown(32);
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0].label, "CaptureHere");
  EXPECT_EQ(trace[0].path, "tests/lambda/stacktrace_test.cpp");
  EXPECT_EQ(trace[1].label, "CaptureTwoDown");
  EXPECT_GT(trace[1].line, trace[0].line);
  for (const stacktrace::Frame& frame : trace) {
    EXPECT_NE(frame.path.front(), '/') << frame.path;
    EXPECT_FALSE(frame.path.starts_with("../")) << frame.path;
  }
}

TEST(Capture, HonoursTheFrameLimitAndSkip) {
  EXPECT_EQ(CaptureTwoDown(1).size(), 1u);
  EXPECT_TRUE(CaptureTwoDown(0).empty());
  stacktrace::Trace skipped = CaptureTwoDown(32, 1);
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped[0].label, "CaptureTwoDown");
}

[[gnu::noinline]] void AccessEmpty() {
  std::vector<int> empty;
  (void)lambda::At(empty, 2);
}

TEST(IndexOutOfRange, CarriesTheTraceOfTheCheckedAccess) {
  try {
    AccessEmpty();
    FAIL() << "no fault raised";
  } catch (const lambda::IndexOutOfRange& fault) {
    EXPECT_STREQ(fault.what(), "index out of range: index 2 in a list of length 0");
    ASSERT_FALSE(fault.trace().empty());
    EXPECT_EQ(fault.trace()[0].label, "AccessEmpty");
    EXPECT_EQ(fault.trace()[0].path, "tests/lambda/stacktrace_test.cpp");
  }
}

}  // namespace
