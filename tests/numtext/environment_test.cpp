// Reading environment variables: unset and empty ones.
#include "platform/environment/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(Environment, UnsetReadsAsEmptyAndEmptyIsNoValue) {
  constexpr const char* kName = "ENVIRONMENT_TEST_VARIABLE";
  ::unsetenv(kName);
  EXPECT_EQ(environment::Read(kName), "");
  EXPECT_EQ(environment::NonEmpty(kName), nullptr);
  ::setenv(kName, "", 1);
  EXPECT_EQ(environment::Read(kName), "");
  EXPECT_EQ(environment::NonEmpty(kName), nullptr);
  ::setenv(kName, "a value", 1);
  EXPECT_EQ(environment::Read(std::string_view("ENVIRONMENT_TEST_VARIABLE_SUFFIX").substr(0, 25)),
            "a value");
  EXPECT_STREQ(environment::NonEmpty(kName), "a value");
  ::unsetenv(kName);
}

}  // namespace
