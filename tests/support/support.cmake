# What every suite shares: waiting with a hang guard, a log of messages that
# other threads hand over, the kits threads a test has made, the heap in use,
# names no other run of the suites uses. Every test program links it, and the
# benchmarks that reuse a suite's scaffolding do too.
set(kn_test_support_dir ${CMAKE_CURRENT_LIST_DIR})
# Test code is compiled for debugging (-Og) wherever the build optimises: the
# libraries under test keep the build's own optimisation, and the test code,
# most of what a build compiles, builds in half the time -O2 takes.
set(KN_TEST_COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Og>)
add_library(kn_test_support STATIC
  ${kn_test_support_dir}/Waiting.cpp ${kn_test_support_dir}/MessageLog.cpp
  ${kn_test_support_dir}/ThreadCensus.cpp ${kn_test_support_dir}/HeapUse.cpp)
target_include_directories(kn_test_support PUBLIC ${kn_test_support_dir})
target_link_libraries(kn_test_support PUBLIC kits_internal GTest::gtest Threads::Threads)
target_compile_options(kn_test_support PRIVATE ${KN_TEST_COMPILE_OPTIONS})
# TLS credentials made at run time: a CA per run and the certificates it
# issues, for the TLS suites and benchmarks.
add_library(kn_test_credentials STATIC ${kn_test_support_dir}/TestCredentials.cpp)
target_include_directories(kn_test_credentials PUBLIC ${kn_test_support_dir})
target_link_libraries(kn_test_credentials PUBLIC OpenSSL::SSL OpenSSL::Crypto)
target_compile_options(kn_test_credentials PRIVATE ${KN_TEST_COMPILE_OPTIONS})

if(KN_BUILD_TESTS)
  # The headers that nearly every test source includes, GoogleTest's above all,
  # parsed once per build instead of once per source: test programs reuse this
  # program's precompiled header. It is made by a program because a header
  # precompiled for a library's position-independent code does not serve a
  # program's sources.
  add_executable(kn_test_headers ${kn_test_support_dir}/TestHeaders.cpp)
  target_link_libraries(kn_test_headers PRIVATE GTest::gtest Threads::Threads)
  target_compile_options(kn_test_headers PRIVATE ${KN_TEST_COMPILE_OPTIONS})
  target_precompile_headers(kn_test_headers PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <set> <string> <thread> <vector>)
endif()
