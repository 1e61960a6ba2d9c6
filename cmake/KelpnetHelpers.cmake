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
# A test's add-on: a module without the "lib" prefix or a suffix, placed where
# the test's flavors name it, linked against whatever it needs (some link the
# kits only). The framework's add-ons use kelpnet_add_addon.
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

# kn_library_directory(<library> [PUBLIC_HEADERS <headers...>])
# A source directory of one of the libraries: its headers are visible to the
# library's own sources and, through <library>_internal, to the tests,
# benchmarks and fuzzers that look inside it. PUBLIC_HEADERS join the
# installed set: linked into the build tree's include/kelpnet/ (the one
# include directory that users of the libraries see, in the tree as when
# installed) and installed under include/kelpnet/.
set(KN_PUBLIC_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include/kelpnet)
file(MAKE_DIRECTORY ${KN_PUBLIC_INCLUDE_DIR})
function(kn_library_directory library)
  cmake_parse_arguments(ARG "" "" "PUBLIC_HEADERS" ${ARGN})
  target_include_directories(${library} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${library}_internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(header ${ARG_PUBLIC_HEADERS})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${KN_PUBLIC_INCLUDE_DIR}/${header}
         SYMBOLIC)
    set_property(GLOBAL APPEND PROPERTY KN_PUBLIC_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
  endforeach()
endfunction()
