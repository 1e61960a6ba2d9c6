# kelpnet_add_addon(<target> SOURCES <files...> [OUTPUT_DIRECTORY <dir>])
#
# A Kelpnet add-on: a loadable module without the "lib" prefix or a suffix,
# named after its target and linked against the framework. It lands in
# add-ons/<flavor>/ below the build directory (add-ons/x86/ on x86-64), the
# name its class's flavor gives, so a program run in that directory, or a node
# whose cache root is that directory, finds it. OUTPUT_DIRECTORY puts it
# elsewhere. Only the exported instantiation functions are visible.
#
# Shipped in the package's CMake files; the framework's own build uses it too.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86|x86)$")
  set(KELPNET_ADDON_FLAVOR x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ppc|powerpc)")
  set(KELPNET_ADDON_FLAVOR ppc)
else()
  message(FATAL_ERROR "Kelpnet add-ons have no flavor for the processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()

function(kelpnet_add_addon target)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "kelpnet_add_addon(${target}): no SOURCES given")
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/add-ons/${KELPNET_ADDON_FLAVOR})
  endif()
  add_library(${target} MODULE ${ARG_SOURCES})
  if(TARGET Kelpnet::kelpnet)
    target_link_libraries(${target} PRIVATE Kelpnet::kelpnet)
  else()
    target_link_libraries(${target} PRIVATE kelpnet)
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
