# The functions with which a folder declares its library, its tests and its benchmarks. Sources
# are found by globbing, so adding a file needs no change to the build.

set(VEKT_HEAVY_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <deque> <functional> <list> <map>
  <memory> <mutex> <optional> <shared_mutex> <span> <string> <string_view> <thread>
  <unordered_map> <vector>
  <google/protobuf/extension_set.h> <google/protobuf/generated_message_util.h>
  <google/protobuf/io/coded_stream.h> <google/protobuf/message_lite.h>
  <google/protobuf/repeated_field.h>)

# Parsing these takes several seconds, more than compiling most files that include them.
set(VEKT_MESSAGE_HEADERS <proto/fileserver.pb.h> <proto/zivu.pb.h>)

# A target that only builds a precompiled header, for others to reuse.
function(vekt_precompiled_header name)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/empty.cc CONTENT "")
  add_library(${name} OBJECT ${PROJECT_BINARY_DIR}/generated/empty.cc)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()
vekt_precompiled_header(vekt_pch ${VEKT_HEAVY_HEADERS})
vekt_precompiled_header(vekt_messages_pch ${VEKT_HEAVY_HEADERS} ${VEKT_MESSAGE_HEADERS})
target_link_libraries(vekt_messages_pch PRIVATE vekt_proto)

# vekt_library(NAME [MESSAGES] [USES folder...] [LINK target...])
#
# Makes the static library vekt_NAME, a part of libvektclient.so, of all sources below the current
# folder. Sources in a folder named exported/ go only into the shared object. Every exports.txt
# adds its lines to the version script. MESSAGES precompiles the servers' messages for it.
function(vekt_library name)
  cmake_parse_arguments(ARG "MESSAGES" "" "USES;LINK" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS *.cc)
  file(GLOB_RECURSE exports CONFIGURE_DEPENDS exports.txt)
  set(shared_only ${sources})
  list(FILTER shared_only INCLUDE REGEX "/exported/[^/]*$")
  list(FILTER sources EXCLUDE REGEX "/exported/[^/]*$")
  list(TRANSFORM ARG_USES PREPEND vekt_)

  add_library(vekt_${name} STATIC ${sources} ${PROJECT_BINARY_DIR}/generated/empty.cc)
  target_link_libraries(vekt_${name} PUBLIC vekt_proto ${ARG_USES} ${ARG_LINK})
  if(ARG_MESSAGES)
    target_precompile_headers(vekt_${name} REUSE_FROM vekt_messages_pch)
  else()
    target_precompile_headers(vekt_${name} REUSE_FROM vekt_pch)
  endif()
  set_property(GLOBAL APPEND PROPERTY VEKT_LIBRARIES vekt_${name})
  set_property(GLOBAL APPEND PROPERTY VEKT_SHARED_ONLY_SOURCES ${shared_only})
  set_property(GLOBAL APPEND PROPERTY VEKT_EXPORT_LISTS ${exports})
endfunction()

# For tests/file/inode, sets `name` to file_inode and `label` to file.
macro(vekt_name_after_folder root)
  file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR}/${root} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" label ${name})
  string(REPLACE "/" "_" name ${name})
endmacro()

# vekt_test(LINK target... [NEEDS target...] [TIMEOUT s] [BOTH_DATA_MODES [DATA_MODES_FILTER f]])
#
# Makes the program FOLDER_test of the sources in the current folder, but for *_main.cc. NEEDS names
# the programs and libraries that the tests start or load. BOTH_DATA_MODES runs every test a second
# time, as FOLDER.async.*, with the data operations on the asynchronous machines; DATA_MODES_FILTER
# chooses, as a gtest filter, which tests.
function(vekt_test)
  cmake_parse_arguments(ARG "BOTH_DATA_MODES" "TIMEOUT;DATA_MODES_FILTER" "LINK;NEEDS" ${ARGN})
  if(NOT ARG_DATA_MODES_FILTER)
    set(ARG_DATA_MODES_FILTER "*")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  vekt_name_after_folder(tests)
  file(GLOB sources CONFIGURE_DEPENDS *.cc)
  list(FILTER sources EXCLUDE REGEX "_main\\.cc$")

  add_executable(${name}_test ${sources})
  target_link_libraries(${name}_test PRIVATE vekt_test_main ${ARG_LINK})
  if(ARG_LINK MATCHES "vekt_(minicluster|cluster|file|client|api)")
    target_precompile_headers(${name}_test REUSE_FROM vekt_messages_test_pch)
  else()
    target_precompile_headers(${name}_test REUSE_FROM vekt_test_pch)
  endif()
  if(ARG_NEEDS)
    add_dependencies(${name}_test ${ARG_NEEDS})
  endif()
  gtest_discover_tests(${name}_test
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_PREFIX ${name}.
    PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_BOTH_DATA_MODES)
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_PREFIX ${name}.async.
      TEST_FILTER ${ARG_DATA_MODES_FILTER}
      PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT VEKT_TEST_USE_ASYNC_DATA_PROCS=1)
  endif()
endfunction()

# vekt_bench(LINK target... [NEEDS target...]): as vekt_test, for the program FOLDER_bench.
function(vekt_bench)
  cmake_parse_arguments(ARG "" "" "LINK;NEEDS" ${ARGN})
  vekt_name_after_folder(bench)
  file(GLOB sources CONFIGURE_DEPENDS *.cc)
  list(FILTER sources EXCLUDE REGEX "_main\\.cc$")

  add_executable(${name}_bench ${sources})
  target_link_libraries(${name}_bench PRIVATE vekt_bench_main ${ARG_LINK})
  target_precompile_headers(${name}_bench REUSE_FROM vekt_messages_pch)
  if(ARG_NEEDS)
    add_dependencies(${name}_bench ${ARG_NEEDS})
  endif()
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt, support/ first.
function(vekt_add_folders)
  add_subdirectory(support)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CMakeLists.txt)
  list(REMOVE_ITEM lists CMakeLists.txt support/CMakeLists.txt)
  foreach(list ${lists})
    cmake_path(GET list PARENT_PATH folder)
    add_subdirectory(${folder})
  endforeach()
endfunction()
