# The local TLS webhook, CONNECT proxy, test CA and answer encodings, for tests, the local run
# and benchmarks that need the real protocols over loopback.
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
target_sources(test_support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/loopback_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_webhook.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_open_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connect_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_ca.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hmac.cpp
  ${CMAKE_CURRENT_LIST_DIR}/feishu_callback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sigv4_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gzip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queued_events.cpp)
target_link_libraries(test_support PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads ZLIB::ZLIB
  platform_json)
