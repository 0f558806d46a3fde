# Shared build settings and helpers for every unit of the tree.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Unity builds: each target's sources are compiled KELVO_UNITY_BATCH at a time as one file, so the
# headers they share (the standard library's, GoogleTest's, the scripting core's) are parsed once per
# batch instead of once per file. That is most of what a cold build costs on CI's two cores. Names
# with internal linkage (anonymous namespaces, static functions) must therefore be unique within a
# target; a file that cannot share a batch is marked SKIP_UNITY_BUILD_INCLUSION. 0 turns unity builds
# off (one object per file, as a quick edit-compile loop may prefer).
set(KELVO_UNITY_BATCH 8 CACHE STRING "Sources per unity batch; 0 builds each source on its own")
if(KELVO_UNITY_BATCH GREATER 0)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KELVO_UNITY_BATCH})
else()
  set(CMAKE_UNITY_BUILD OFF)
endif()

# Compile options and include root shared by all project targets.
add_library(kelvo_options INTERFACE)
target_include_directories(kelvo_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(kelvo_options INTERFACE -Wall -Wextra)
# The build is warning-free; with this on (the default, and CI) a new warning fails the build instead of scrolling
# past unread among the build's lines. Code that is not the project's own (Lua's source in the
# fuzzing build) is compiled with -w and stays out of it.
option(KELVO_WERROR "Treat compiler warnings in the project's code as errors" ON)
if(KELVO_WERROR)
  target_compile_options(kelvo_options INTERFACE -Werror)
endif()
target_link_libraries(kelvo_options INTERFACE Threads::Threads)
# The sanitizer builds' own configuration (`make asan`, `make tsan`): light optimisation and line
# tables only. Line tables are all a report needs to name each frame's file and line; full debug
# information and heavier optimisation would only lengthen the build on CI's small machine.
set(CMAKE_C_FLAGS_SANITIZE "-O1 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_SANITIZE "-O1 -g1 -DNDEBUG")
# A fuzzing build is an address and undefined-behaviour sanitizer build whose objects also carry
# libFuzzer's coverage: the tests link them as they are (the sanitizer runtime answers the coverage
# calls), the fuzz targets add libFuzzer's driver. `make asan` and `make fuzz` share it.
if(KELVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVO_FUZZ needs clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  if(KELVO_SANITIZE AND NOT KELVO_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "KELVO_FUZZ builds with the address sanitizer, not ${KELVO_SANITIZE}")
  endif()
  target_compile_options(kelvo_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(kelvo_options INTERFACE -fsanitize=address,undefined)
elseif(KELVO_SANITIZE STREQUAL "address")
  target_compile_options(kelvo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(kelvo_options INTERFACE -fsanitize=address,undefined)
elseif(KELVO_SANITIZE STREQUAL "thread")
  target_compile_options(kelvo_options INTERFACE -fsanitize=thread)
  target_link_options(kelvo_options INTERFACE -fsanitize=thread)
endif()
# GCC names an address-sanitized compile with __SANITIZE_ADDRESS__, which the pools test to hand
# every block to the sanitizer; clang 14 only answers __has_feature(address_sanitizer), so a clang
# build names it too.
if((KELVO_FUZZ OR KELVO_SANITIZE STREQUAL "address") AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(kelvo_options INTERFACE __SANITIZE_ADDRESS__=1)
endif()

# Third-party libraries, found once so every unit can link them by name.
# Lua: Debian's C++ build (lua5.4-c++), so a Lua error unwinds native frames as a C++ exception. A
# fuzzing build compiles the same Debian source the same way (as C++) with its own flags instead,
# so libFuzzer also sees the interpreter's paths (see kelvo_lua_from_source below).
set(KELVO_LUA_SOURCE "/usr/local/src/kelvo-world/lua5.4" CACHE PATH
  "Debian's lua5.4 source, unpacked by tools/install-deps.sh; a fuzzing build instruments it")
include(KelvoLuaSource)
if(KELVO_FUZZ AND KELVO_LUA_SOURCE_USABLE)
  pkg_check_modules(LUA REQUIRED lua5.4-c++)
  kelvo_lua_from_source(kelvo_lua_instrumented)
  add_library(PkgConfig::LUA ALIAS kelvo_lua_instrumented)
else()
  pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4-c++)
endif()
pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(toml11 REQUIRED)
find_package(nlohmann_json REQUIRED)
set(KELVO_WITH_TESTS OFF)
# cpp-httplib is the quick local peer of tests and benchmarks only: the programs never link it.
if(KELVO_TESTS STREQUAL "ON")
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  set(KELVO_WITH_TESTS ON)
elseif(KELVO_TESTS STREQUAL "AUTO")
  find_package(GTest QUIET)
  find_package(benchmark QUIET)
  pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
  if(GTest_FOUND AND benchmark_FOUND AND HTTPLIB_FOUND)
    set(KELVO_WITH_TESTS ON)
  else()
    message(STATUS "GoogleTest, Google Benchmark or cpp-httplib not installed: tests and benchmarks are left out")
  endif()
endif()
if(KELVO_WITH_TESTS)
  include(GoogleTest)
endif()

# kelvo_library(name SOURCES ... LIBS ...): a static library of the project.
function(kelvo_library name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${K_SOURCES})
  target_link_libraries(${name} PUBLIC kelvo_options ${K_LIBS})
endfunction()

# kelvo_test(name SOURCES ... LIBS ... [COST seconds]): a GoogleTest program registered with CTest.
# Tests run from their own binary folder; KELVO_SOURCE_DIR and KELVO_BINARY_DIR tell
# them where the fixtures and the built programs are. COST is what one of its tests typically
# takes: ctest starts the costly ones first, so the parallel runners end together instead of one
# finishing a long test alone (a fresh build folder has no timings of its own yet). Programs that
# start the built programs (they link kelvo_e2e) wait on whole processes and cost 10 by default.
function(kelvo_test name)
  cmake_parse_arguments(K "" "COST" "SOURCES;LIBS" ${ARGN})
  if(NOT DEFINED K_COST)
    set(K_COST 0)
    if(kelvo_e2e IN_LIST K_LIBS)
      set(K_COST 10)
    endif()
  endif()
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE kelvo_options ${K_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A test program's own code is compiled at -O1 in the optimised builds: the libraries it tests keep
  # the build's optimisation, and the test files (GoogleTest's expansions, mostly) cost about half
  # again as long to build at -O3 for nothing a test checks.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
  # GoogleTest's and GoogleMock's headers weigh more than most test files: with clang, a program of
  # several files parses them once, into a precompiled header. (GCC's precompiled form of them
  # takes longer to write than its files then save.)
  list(LENGTH K_SOURCES source_count)
  if(source_count GREATER 1 AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_compile_definitions(${name} PRIVATE
    KELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Tests and the servers they start never reach the public store: its addresses point at a
  # loopback port that refuses, unless a test serves its own store. The settings are applied by a
  # file that ctest reads after the discovered tests: handed through the discovery's PROPERTIES,
  # the list of three would be split apart and only the first would reach the tests.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(store_env "KELVO_DEPOT_PACKAGES_URL=https://127.0.0.1:1/packages")
  string(APPEND store_env ";KELVO_DEPOT_ASSETS_URL=https://127.0.0.1:1/assets")
  string(APPEND store_env ";KELVO_RELEASES_URL=https://127.0.0.1:1/releases")
  set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_store_env.cmake")
  file(WRITE "${env_file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${store_env}\" COST ${K_COST})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
endfunction()

# kelvo_bench(name SOURCES ... LIBS ...): a Google Benchmark program, built by default, run on demand.
function(kelvo_bench name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE kelvo_options ${K_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# kelvo_fuzz(name SOURCES ... LIBS ...): a libFuzzer target (only with -DKELVO_FUZZ=ON and clang).
function(kelvo_fuzz name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE kelvo_options ${K_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  # One target builds every fuzzer and only what they link, not the whole tree.
  if(NOT TARGET kelvo_fuzz_all)
    add_custom_target(kelvo_fuzz_all)
  endif()
  add_dependencies(kelvo_fuzz_all ${name})
endfunction()
