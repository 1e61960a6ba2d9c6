# Helpers that keep each directory's CMakeLists to a few lines.

# kn_add_test(<name> SOURCES <files...> [LIBS <targets...>])
# One GoogleTest program registered with CTest as a whole; tests run in the
# build directory so relative paths match what programs see there.
function(kn_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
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
