# Compiler, linker and cache settings shared by every target.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 99)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
foreach(lang C CXX)
  # Assertions guard the library's own invariants and stay on in every build.
  set(CMAKE_${lang}_FLAGS_RELEASE "-O2 -g1")
  set(CMAKE_${lang}_FLAGS_SANITIZE "-Og -g1 -fno-omit-frame-pointer")
endforeach()

add_compile_options(
  -fPIC -fno-semantic-interposition -pthread
  -Wall -Wextra -Werror -Wno-missing-field-initializers
  # __FILE__ is relative to the root, also after ccache has made the path relative.
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/= -fmacro-prefix-map=../../=)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Both misfire inside g++ 12's own std::string and std::optional.
  add_compile_options(-Wno-restrict -Wno-maybe-uninitialized)
  # A unity source includes every file it compiles, so g++ takes each file's own local types for
  # types of a header shared by several.
  if(CMAKE_UNITY_BUILD)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()
add_link_options(-pthread)

if(VEKT_SANITIZERS)
  add_compile_options(-fsanitize=${VEKT_SANITIZERS} -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VEKT_SANITIZERS})
  if(VEKT_SANITIZERS MATCHES "address")
    # A position-independent executable keeps a dynamic relocation for every address in the
    # sanitizers' tables, over a quarter of each test binary: the tree takes gigabytes less disk
    # without them.
    set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -no-pie")
  endif()
endif()

find_program(MOLD mold)
if(MOLD)
  add_link_options(-fuse-ld=mold)
endif()

find_program(CCACHE ccache)
if(CCACHE)
  # Relative paths and an unhashed directory let work trees and fresh clones share one cache. A
  # header changed while a file that includes it compiles (a rebase beside a build) must keep that
  # object out of the cache: the cache would list the new header's text against the old object and
  # hand that object to every tree, so ccache's own check of headers newer than the compile stays.
  set(CMAKE_CXX_COMPILER_LAUNCHER
    env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1 CCACHE_INODECACHE=1
    CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE})
endif()

# Thin archives only name their objects, so relinking a folder copies nothing.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

include_directories(${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
include_directories(SYSTEM ${PROJECT_BINARY_DIR}/generated)
