# The Runtime API stand-in, the process runner and Lambda's empty root.
find_package(Threads REQUIRED)
target_sources(test_support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fake_runtime_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lambda_root.cpp)
target_link_libraries(test_support PUBLIC Threads::Threads)
