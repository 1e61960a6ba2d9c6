# Helpers that keep each directory's CMakeLists to a few lines.

include(GoogleTest)

# kn_internal_program(<target>)
# A test, benchmark or fuzzer program: it finds the libraries' internal twins
# before the public libraries of the same SONAMEs in the build directory (so
# one that links a public library through another target, as the demos' do,
# still holds one copy of each).
function(kn_internal_program target)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${KN_INTERNAL_LIBRARY_DIR};${CMAKE_BINARY_DIR}")
endfunction()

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
  kn_internal_program(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kn_test_support GTest::gtest GTest::gtest_main
                        Threads::Threads)
  target_precompile_headers(${name} REUSE_FROM kn_test_headers)
  # Every case is well inside this; its own hang guards (300 s) fire first.
  set(properties TIMEOUT 900 ${ARG_PROPERTIES})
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
  kn_internal_program(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# kn_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] [DEFINITIONS <definitions...>]
#               CORPUS <directory>)
# A libFuzzer target, in fuzz builds. In builds with tests the same code also
# replays every input of CORPUS (below the current source directory) as the
# test "<name>.corpus", so the suite runs the seeds and whatever inputs the
# fuzzer's runs have kept.
function(kn_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "kn_add_fuzzer(${name}): no CORPUS given")
  endif()
  if(KN_BUILD_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    kn_internal_program(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} -fsanitize=fuzzer)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(KN_BUILD_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/FuzzReplay.cpp)
    kn_internal_program(${name}_replay)
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    target_compile_definitions(${name}_replay PRIVATE ${ARG_DEFINITIONS})
    add_test(NAME ${name}.corpus
             COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES TIMEOUT 240)
  endif()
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
  foreach(header ${ARG_PUBLIC_HEADERS})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${KN_PUBLIC_INCLUDE_DIR}/${header}
         SYMBOLIC)
    set_property(GLOBAL APPEND PROPERTY KN_PUBLIC_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
  endforeach()
endfunction()

# kn_library_exports(<library> [SHARED_HEADERS <headers...>] [HIDDEN_CLASSES <names...>]
#                    [INTERNAL_LIBS <targets...>])
# Called once a library has all its sources. The library is compiled with
# hidden visibility and exports what the public headers declare: every source
# first reads a generated header that includes them all (the kits' before the
# framework's, so each library exports its own and imports the other's) with
# default visibility. SHARED_HEADERS are internal headers whose names another
# library of the build uses, exported the same way. HIDDEN_CLASSES are internal
# classes that public headers name without defining them: declared hidden
# first, since a class takes the visibility of its first declaration
# ("kits::LooperPort" for one in a namespace).
#
# With tests, benchmarks or fuzzers in the build, <library>_internal is the
# same sources compiled once more with every name exported, under the same
# file name and SONAME in internal/ below the build directory, linked to
# INTERNAL_LIBS. Programs that look inside the libraries link it and find it
# first (kn_internal_program): an add-on such a program loads asks for the
# library by its SONAME and gets the one already loaded, so a process never
# holds two copies of the kits.
set(KN_INTERNAL_LIBRARY_DIR ${CMAKE_BINARY_DIR}/internal)
function(kn_library_exports library)
  cmake_parse_arguments(ARG "" "" "SHARED_HEADERS;HIDDEN_CLASSES;INTERNAL_LIBS" ${ARGN})
  get_property(public_headers GLOBAL PROPERTY KN_PUBLIC_HEADERS)
  foreach(header ${ARG_SHARED_HEADERS})
    list(APPEND shared_headers ${CMAKE_CURRENT_SOURCE_DIR}/${header})
  endforeach()
  get_property(earlier_shared GLOBAL PROPERTY KN_SHARED_HEADERS)
  set_property(GLOBAL APPEND PROPERTY KN_SHARED_HEADERS ${shared_headers})

  set(text "// Made by the build: read first by every source of lib${library}.\n")
  string(APPEND text "#pragma GCC visibility push(hidden)\n")
  foreach(name ${ARG_HIDDEN_CLASSES})
    if(name MATCHES "^(.+)::([^:]+)$")
      string(APPEND text "namespace ${CMAKE_MATCH_1} { class ${CMAKE_MATCH_2}; }\n")
    else()
      string(APPEND text "class ${name};\n")
    endif()
  endforeach()
  string(APPEND text "#pragma GCC visibility pop\n#pragma GCC visibility push(default)\n")
  foreach(header ${public_headers} ${earlier_shared} ${shared_headers})
    string(APPEND text "#include \"${header}\"\n")
  endforeach()
  string(APPEND text "#pragma GCC visibility pop\n")
  set(exports_header ${CMAKE_BINARY_DIR}/exports/${library}Exports.h)
  file(CONFIGURE OUTPUT ${exports_header} CONTENT "${text}")
  set_target_properties(${library} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  # Read first as a precompiled header: parsed once per build, not once per source.
  target_precompile_headers(${library} PRIVATE ${exports_header})

  if(NOT (KN_BUILD_TESTS OR KN_BUILD_BENCH OR KN_BUILD_FUZZ))
    return()
  endif()
  set(twin ${library}_internal)
  get_target_property(sources ${library} SOURCES)
  get_target_property(include_dirs ${library} INCLUDE_DIRECTORIES)
  get_target_property(link_options ${library} LINK_OPTIONS)
  add_library(${twin} SHARED ${sources})
  target_include_directories(${twin} PUBLIC ${include_dirs})
  if(link_options)
    target_link_options(${twin} PRIVATE ${link_options})
  endif()
  target_link_libraries(${twin} PUBLIC ${ARG_INTERNAL_LIBS})
  # Its sources read the same headers first, precompiled too; it exports
  # every name, so without the pragmas.
  target_precompile_headers(${twin} PRIVATE ${public_headers} ${earlier_shared} ${shared_headers})
  set_target_properties(${twin} PROPERTIES OUTPUT_NAME ${library}
    LIBRARY_OUTPUT_DIRECTORY ${KN_INTERNAL_LIBRARY_DIR}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()
