// Leaks one allocation and ends as the function does, with std::exit(1):
// the control that shows LeakSanitizer's verdict reaches the exit status.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  char* volatile kept = static_cast<char*>(std::malloc(64));
  std::strcpy(kept, "never freed");
  std::puts(kept);
  kept = nullptr;  // the last pointer to it is gone
  std::exit(1);
}
