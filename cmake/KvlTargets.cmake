# How a folder's library offers its headers, and what a shared library exports.
#
# A library's headers are reached as "<folder>/<name>.h" (for example
# "platform/data/packet.h"), never through the source root: each library has
# an include root of its own in the build tree holding one link, named as its
# folder, to that folder. A target sees a library's headers only by linking
# the library, so an include of a layer the target does not link fails to
# compile.
include(GenerateExportHeader)

# kvl_include_root(TARGET [PRIVATE])
# Makes the headers of the current source folder reachable for TARGET and,
# unless PRIVATE, for whatever links it. PRIVATE is for programs and tests
# that include headers of their own folder by path.
function(kvl_include_root target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PRIVATE" "" "")
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(_parent ${_root}/${_folder} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${_root}/${_folder} SYMBOLIC)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    set(_scope INTERFACE)
  elseif(arg_PRIVATE)
    set(_scope PRIVATE)
  else()
    set(_scope PUBLIC)
  endif()
  target_include_directories(${target} ${_scope} $<BUILD_INTERFACE:${_root}>)
endfunction()

# kvl_library(TARGET)
# Every library of the tree calls it after add_library. A shared library also
# hides every symbol by default and exports its interface through
# KVL_<TARGET>_EXPORT, defined in "<folder>/<target>_export.h".
function(kvl_library target)
  kvl_include_root(${target})
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "SHARED_LIBRARY")
    return()
  endif()
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(TOUPPER "KVL_${target}" _base)
  # Outside the include root, whose folder is a link into the sources.
  set(_root ${CMAKE_BINARY_DIR}/export/${target})
  generate_export_header(${target} BASE_NAME ${_base} EXPORT_FILE_NAME ${_root}/${_folder}/${target}_export.h)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${_root}>)
endfunction()
