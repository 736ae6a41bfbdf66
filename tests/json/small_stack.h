// Running a piece of a test on a thread with a small stack, so that code
// which recursed once per level of a deep tree would crash instead of pass.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

namespace testrec {

// Recursing over ten thousand levels takes megabytes of stack; this is
// enough for everything else, sanitizer builds included.
inline constexpr size_t kSmallStack = 512 * 1024;

inline void OnSmallStack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStack), 0);
  pthread_t thread;
  const auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

}  // namespace testrec
