# Helpers that keep each directory's CMakeLists to a few lines.

include(GoogleTest)

# kn_add_test(<name> SOURCES <files...> [LIBS <targets...>] [PROPERTIES <test properties...>]
#             [DEFAULT_PORT <gtest filter>])
# One GoogleTest program; each of its test cases is a CTest entry of its own,
# "<name>.<Suite>.<Case>", run in the build directory so relative paths match
# what programs see there. PROPERTIES apply to every case (ENVIRONMENT,
# TIMEOUT...). The cases DEFAULT_PORT matches bind the well-known server port
# and never run at the same time as one another.
function(kn_add_test name)
  cmake_parse_arguments(ARG "" "DEFAULT_PORT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kn_test_support GTest::gtest GTest::gtest_main
                        Threads::Threads)
  # Every case is well inside this; its own hang guards (60 s) fire first.
  set(properties TIMEOUT 240 ${ARG_PROPERTIES})
  # Listing runs when ctest starts, so a build never runs sanitized programs.
  set(discovery TEST_PREFIX "${name}." WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  if(ARG_DEFAULT_PORT)
    gtest_discover_tests(${name} ${discovery} TEST_FILTER "${ARG_DEFAULT_PORT}"
                         PROPERTIES ${properties} RESOURCE_LOCK kelpnet-default-port)
    gtest_discover_tests(${name} ${discovery} TEST_FILTER "-${ARG_DEFAULT_PORT}"
                         PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} ${discovery} PROPERTIES ${properties})
  endif()
endfunction()

# kn_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>])
function(kn_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# kn_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>])
function(kn_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} -fsanitize=fuzzer)
endfunction()

# kn_add_addon(<name> OUTPUT_DIR <dir relative to the build dir> SOURCES <files...> [LIBS ...])
# An add-on is a shared library without the "lib" prefix or a suffix, placed
# where its flavors name it (e.g. add-ons/x86/StrokeWorker).
function(kn_add_addon name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR;OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${name})
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME ${ARG_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${ARG_OUTPUT_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# kn_add_subdirectories()
# Adds every direct subdirectory of the current source directory that has a
# CMakeLists.txt, so each area owns its own fragment.
function(kn_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
