# One static library per package folder, and one test binary beside it.
#
#   zedod_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# builds zedod_<name> from every .cpp in the current folder except *_test.cpp,
# and, with tests on, <name>_test from the *_test.cpp files, registered with
# CTest under the label "unit" (override with LABEL).

# Designated initializers that leave members at their defaults are intended.
set(ZEDOD_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
                    -Werror=unused-result)

# The recorded fixtures shared by every worktree: beside the checkout, or one
# level further up when the checkout is a worktree in a folder of its own.
set(ZEDOD_FIXTURES_DIR ${PROJECT_SOURCE_DIR}/../shared/fixtures)
if(NOT EXISTS ${ZEDOD_FIXTURES_DIR} AND EXISTS ${PROJECT_SOURCE_DIR}/../../shared/fixtures)
  set(ZEDOD_FIXTURES_DIR ${PROJECT_SOURCE_DIR}/../../shared/fixtures)
endif()
cmake_path(NORMAL_PATH ZEDOD_FIXTURES_DIR)

# The header a precompiled header target includes, named relative to the
# file CMake makes for it in the build folder: an absolute path there would
# differ between checkouts, and with it the compiled header and every file
# compiled against it, which the compiler cache then could not share.
function(zedod_pch_header target out)
  file(RELATIVE_PATH path ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir
       ${PROJECT_SOURCE_DIR}/cmake/pch.h)
  set(${out} "\"${path}\"" PARENT_SCOPE)
endfunction()

# The heavy headers, compiled once and reused by every package.
add_library(zedod_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(zedod_pch PUBLIC nlohmann_json::nlohmann_json zedod::fmt)
zedod_pch_header(zedod_pch pch_header)
target_precompile_headers(zedod_pch PRIVATE ${pch_header})
target_compile_options(zedod_pch PRIVATE ${ZEDOD_WARNINGS})

# The code of the tests themselves is built without the undefined-behaviour
# checks, which cost two fifths of the time of compiling a test file (GoogleTest's
# macros expand to a great deal of checked arithmetic and pointer use), while
# the packages under test keep every check, and the tests keep AddressSanitizer.
set(ZEDOD_TEST_CODE_OPTIONS "")
if(ZEDOD_SANITIZE)
  set(ZEDOD_TEST_CODE_OPTIONS -fno-sanitize=undefined)
endif()

# The test binaries add GoogleTest and GoogleMock, whose headers cost every
# test file seconds of parsing.
if(ZEDOD_BUILD_TESTS)
  add_library(zedod_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(zedod_test_pch PUBLIC nlohmann_json::nlohmann_json zedod::fmt GTest::gmock)
  zedod_pch_header(zedod_test_pch pch_header)
  target_precompile_headers(zedod_test_pch PRIVATE ${pch_header} <gmock/gmock.h> <gtest/gtest.h>)
  target_compile_options(zedod_test_pch PRIVATE ${ZEDOD_WARNINGS} ${ZEDOD_TEST_CODE_OPTIONS})
endif()

# Files of one package compile together in batches: the headers and the
# template instances they share are then compiled once a batch instead of once
# a file, which halves a clean build; batches of 16 rather than 8 take a
# further third off, and most packages then compile as one. Names at file
# scope (anonymous namespaces included) must therefore be unique within a
# package.
#
# The batch files name their sources by paths relative to themselves (CMake's
# own unity build writes absolute ones), so that a checkout anywhere else, a
# fresh clone or a worktree, writes the same files and the compiler cache
# serves it what any other checkout compiled. A file with options or
# definitions of its own, or marked SKIP_UNITY_BUILD_INCLUSION, compiles
# alone, as in CMake's. The batches are made when the folder has been read,
# so that properties set after the target's creation count.
function(zedod_unity target)
  if(ZEDOD_UNITY)
    # A deferred call reads its arguments when it runs: pass the name itself.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _zedod_unity_batches [[${target}]])")
  endif()
endfunction()

function(_zedod_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(dir ${binary_dir}/unity)
  set(batch "")
  set(count 0)
  set(index 0)
  set(batches "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    set(alone FALSE)
    foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                 INCLUDE_DIRECTORIES)
      get_source_file_property(value ${src} ${prop})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    if(alone)
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    file(RELATIVE_PATH relative ${dir} ${path})
    string(APPEND batch "#include \"${relative}\"\n")
    set_source_files_properties(${src} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR count "${count} + 1")
    if(count EQUAL 16)
      _zedod_unity_write(${dir}/${target}_${index}.cxx "${batch}")
      list(APPEND batches ${dir}/${target}_${index}.cxx)
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    _zedod_unity_write(${dir}/${target}_${index}.cxx "${batch}")
    list(APPEND batches ${dir}/${target}_${index}.cxx)
  endif()
  target_sources(${target} PRIVATE ${batches})
endfunction()

# Writes `content` to `path` unless it holds it already: an unchanged batch
# keeps its time stamp, so reconfiguring rebuilds nothing.
function(_zedod_unity_write path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

function(zedod_package name)
  cmake_parse_arguments(P "" "LABEL" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT P_LABEL)
    set(P_LABEL unit)
  endif()
  set(target zedod_${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS})
    target_compile_options(${target} PRIVATE ${ZEDOD_WARNINGS})
    target_precompile_headers(${target} REUSE_FROM zedod_pch)
    zedod_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()

  if(ZEDOD_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      zedod_test(${name} SOURCES ${tests} DEPS ${target} ${P_TEST_DEPS} LABEL ${P_LABEL})
    endif()
  endif()
endfunction()

#   zedod_test(<name> SOURCES <files>... DEPS <targets>... [LABEL unit|e2e]
#              [SHARDS <suite>...])
# SHARDS registers one CTest case per named test suite, plus "<name>_rest" for
# every suite not named, so a long binary runs in parallel and no single case
# comes near the time limit.
function(zedod_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS;SHARDS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name}_test ${T_SOURCES})
  # fmt and JSON carry the definitions the shared precompiled header was built with.
  # The checkout's and the fixtures' paths come from testkit/paths/paths.h,
  # never from a definition here: a path in a test's compile line would make
  # every checkout compile it afresh.
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main
                                            zedod::fmt nlohmann_json::nlohmann_json
                                            zedod_testkit_paths)
  target_compile_options(${name}_test PRIVATE ${ZEDOD_WARNINGS})
  if(ZEDOD_SANITIZE AND T_LABEL STREQUAL "e2e")
    # An end-to-end test drives the sanitized zedod as a child process; its
    # own code gains nothing from the instrumentation, which doubles its
    # compile time. Without the sanitizers the shared header costs more to
    # load than it saves.
    target_compile_options(${name}_test PRIVATE -fno-sanitize=all)
  else()
    target_compile_options(${name}_test PRIVATE ${ZEDOD_TEST_CODE_OPTIONS})
    target_precompile_headers(${name}_test REUSE_FROM zedod_test_pch)
  endif()
  zedod_unity(${name}_test)
  if(NOT T_SHARDS)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 600)
    return()
  endif()
  set(rest "")
  foreach(suite IN LISTS T_SHARDS)
    add_test(NAME ${name}_${suite} COMMAND ${name}_test --gtest_filter=${suite}.*)
    set_tests_properties(${name}_${suite} PROPERTIES LABELS ${T_LABEL} TIMEOUT 600)
    string(APPEND rest ":${suite}.*")
  endforeach()
  string(SUBSTRING "${rest}" 1 -1 rest)
  add_test(NAME ${name}_rest COMMAND ${name}_test --gtest_filter=-${rest})
  set_tests_properties(${name}_rest PROPERTIES LABELS ${T_LABEL} TIMEOUT 600)
endfunction()

#   zedod_module(<name> LOADED_BY <target> DEFINE <macro> IN <file>
#                SOURCES <files>... [LIBS <libraries>...])
#
# A part only some runs need, built as libzedod_<name>.so beside the zedod
# binary and installed to lib/zedod, where platform/os/module.h looks for it.
# The package that opens it is built after it (so building zedod builds the
# module) and, in test and bench builds, whose programs run from other
# folders, learns its build path as <macro> in <file>, one of its sources in
# the calling folder (which then compiles outside the package's batches: the
# path is the checkout's own, and would keep a batch from the compiler cache
# of any other checkout).
function(zedod_module name)
  cmake_parse_arguments(M "" "LOADED_BY;DEFINE;IN" "SOURCES;LIBS" ${ARGN})
  set(target zedod_${name})
  add_library(${target} MODULE ${M_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${M_LIBS})
  # Its own references are bound when it opens (module.cpp opens it lazily).
  target_link_options(${target} PRIVATE -Wl,-z,now)
  target_compile_options(${target} PRIVATE ${ZEDOD_WARNINGS} -fvisibility=hidden)
  set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME ${target}
                        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  add_dependencies(${M_LOADED_BY} ${target})
  if(ZEDOD_BUILD_TESTS OR ZEDOD_BUILD_BENCH)
    set_property(SOURCE ${M_IN} APPEND PROPERTY COMPILE_DEFINITIONS
                 ${M_DEFINE}="$<TARGET_FILE:${target}>")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION lib/zedod)
endfunction()

#   zedod_dependencies_biggest_first(<out> <library file>)
#
# The shared libraries <library file> loads (as ldd lists them, the C library
# and the loader left out), biggest first; empty when they cannot be listed.
# A module that names them before the library itself loads them in that
# order, and the loader, which looks each symbol up in the loaded libraries
# in turn, then resolves a big library's many references to itself after a
# short walk rather than a long one.
function(zedod_dependencies_biggest_first out library)
  set(${out} "" PARENT_SCOPE)
  find_program(ZEDOD_LDD ldd)
  if(NOT ZEDOD_LDD OR NOT EXISTS "${library}")
    return()
  endif()
  execute_process(COMMAND ${ZEDOD_LDD} "${library}" OUTPUT_VARIABLE listing
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    return()
  endif()
  string(REGEX MATCHALL "=> /[^ \n]+" found "${listing}")
  set(sized "")
  foreach(entry IN LISTS found)
    string(SUBSTRING "${entry}" 3 -1 path)
    get_filename_component(file "${path}" NAME)
    if(file MATCHES "^(libc|libm|ld-linux.*)\\.so")
      continue()
    endif()
    file(SIZE "${path}" size)
    string(LENGTH "${size}" digits)
    math(EXPR pad "12 - ${digits}")
    string(REPEAT "0" ${pad} zeros)
    list(APPEND sized "${zeros}${size}|${path}")
  endforeach()
  list(SORT sized ORDER DESCENDING)
  list(TRANSFORM sized REPLACE "^[0-9]+\\|" "")
  set(${out} "${sized}" PARENT_SCOPE)
endfunction()
