# What the server tests and the server benchmarks share: the scaffolding that
# runs a server program and a tree beside it, and the worker add-on that
# answers from node processes. Included by both; defined once.
if(NOT TARGET kn_server_harness)
  set(kn_server_harness_dir ${CMAKE_CURRENT_LIST_DIR})
  kn_add_addon(ServerTestWorker OUTPUT_DIR add-ons/x86
    SOURCES ${kn_server_harness_dir}/addon/ServerTestWorker.cpp LIBS kelpnet)
  add_library(kn_server_harness STATIC ${kn_server_harness_dir}/ServerTestSupport.cpp)
  target_include_directories(kn_server_harness PUBLIC ${kn_server_harness_dir}
                             ${kn_server_harness_dir}/addon)
  target_link_libraries(kn_server_harness PUBLIC kelpnet_internal kn_test_support Threads::Threads)
  add_dependencies(kn_server_harness ServerTestWorker)
endif()
