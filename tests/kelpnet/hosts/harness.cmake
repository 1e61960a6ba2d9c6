# What the multi-host tests and benchmarks share: the network of namespace
# hosts and the launcher that starts a server inside one. Defined once.
include(${CMAKE_CURRENT_LIST_DIR}/../server/harness.cmake)
if(NOT TARGET kn_hosts_harness)
  set(kn_hosts_harness_dir ${CMAKE_CURRENT_LIST_DIR})
  add_executable(kn-host-launcher ${kn_hosts_harness_dir}/HostLauncher.cpp)
  set_target_properties(kn-host-launcher PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_library(kn_hosts_harness STATIC ${kn_hosts_harness_dir}/HostNetwork.cpp)
  target_include_directories(kn_hosts_harness PUBLIC ${kn_hosts_harness_dir})
  target_link_libraries(kn_hosts_harness PUBLIC kn_server_harness)
  add_dependencies(kn_hosts_harness kn-host-launcher)
endif()
