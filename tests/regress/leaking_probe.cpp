// Leaks allocations and ends as the function does, with std::exit(1): the
// control that shows LeakSanitizer's verdict reaches the exit status.
//
// LeakSanitizer scans stacks and registers conservatively, so one pointer
// left in a register or a live stack slot would hide a single leak. Each
// allocation is made in a frame of its own that has returned before the
// check, and there are many of them.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((noinline)) void LeakOne(int index) {
  char* volatile kept = static_cast<char*>(std::malloc(64));
  std::snprintf(kept, 64, "never freed %d", index);
  if (index == 0) std::puts(kept);
}

}  // namespace

int main() {
  for (int index = 0; index < 64; ++index) LeakOne(index);
  std::exit(1);
}
