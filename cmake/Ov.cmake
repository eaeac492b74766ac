# Shared build rules: every layer is one static library whose sources are the
# .cpp files of its folder; *_test.cpp files form the layer's test program and
# *_bench.cpp files its benchmark program. A *_fuzz.cpp file is a libFuzzer
# entry point beside the parser it drives; its seed corpus lives in
# fuzz_corpus/<name>/ next to it (<name> = the file name less "_fuzz.cpp").
# Ordinary builds replay each corpus as a test program (<name>_fuzz_replay).

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
if(OV_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

set(OV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# The ordinary build is the warnings gate; a fuzzing build (another compiler)
# looks for faults at run time and does not stop at a warning of its own.
if(OV_FUZZ)
  list(REMOVE_ITEM OV_WARNINGS -Werror)
endif()

# Sanitizer builds (OV_SANITIZE, see the top CMakeLists.txt). Every program of
# such a build carries the sanitizers' default options and suppressions
# (cmake/sanitizers/), so a test program or the application run by hand or by
# the process tests reports exactly what ctest does. They build at -O1: about a
# third less compile time than -O2, and clearer stacks in the reports.
string(TOUPPER "${OV_SANITIZE}" ov_sanitize)
if(ov_sanitize MATCHES "^(ON|YES|TRUE|Y|1|ADDRESS)$")
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC 12 follows the sanitizer checks into the empty alternatives of
  # std::variant (CommandValue's byte vector when it holds JSON) and warns that
  # they may be read uninitialized; they are never read. Ordinary builds keep
  # the warning as an error.
  list(APPEND OV_WARNINGS -Wno-maybe-uninitialized)
  set(ov_sanitizer_build ON)
elseif(ov_sanitize STREQUAL "THREAD")
  add_compile_options(-O1 -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(ov_sanitizer_build ON)
elseif(NOT ov_sanitize MATCHES "^(OFF|NO|FALSE|N|0|)$")
  message(FATAL_ERROR "OV_SANITIZE is OFF, ON (or address) or thread, not \"${OV_SANITIZE}\"")
endif()
if(ov_sanitizer_build)
  set(ov_sanitizer_dir ${CMAKE_CURRENT_LIST_DIR}/sanitizers)
  foreach(kind lsan tsan)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ov_sanitizer_dir}/${kind}.supp)
    file(READ ${ov_sanitizer_dir}/${kind}.supp OV_${kind}_SUPPRESSIONS)
  endforeach()
  configure_file(${ov_sanitizer_dir}/defaults.cpp.in ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp @ONLY)
  add_library(ov_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp)
  # Linked into every program made from here on (libraries need no copy).
  link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:ov_sanitizer_defaults>")
endif()
# Fuzzing builds (clang only): every object carries coverage for libFuzzer and
# the sanitizers that turn a quiet fault into a finding.
if(OV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Headers that nearly every translation unit pulls in; precompiled once per target.
set(OV_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h> <string> <string_view> <vector> <memory>
  <functional> <optional> <expected> <mutex> <chrono> <filesystem>)

# Every target shares one precompiled header (one for libraries, one for test
# programs): building a header per target costs more than most of the code.
# The test programs' header belongs to a small target of its own, so a layer's
# test program never waits for another layer's tests.
set(OV_TEST_PCH_HEADERS ${OV_PCH_HEADERS} <gtest/gtest.h>)
if(BUILD_TESTING)
  add_library(ov_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_compile_options(ov_test_pch PRIVATE ${OV_WARNINGS})
  target_include_directories(ov_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(ov_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(ov_test_pch PRIVATE ${OV_TEST_PCH_HEADERS})
endif()

function(ov_use_pch target owner headers)
  if(target STREQUAL owner)
    target_precompile_headers(${target} PRIVATE ${headers})
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

function(ov_collect_sources out_lib out_tests out_benches out_fuzzers dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib "")
  set(tests "")
  set(benches "")
  set(fuzzers "")
  foreach(f IN LISTS all)
    if(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND benches ${f})
    elseif(f MATCHES "/testing/")
      # test-support code is built into the layer's testing library
    elseif(f MATCHES "/main\\.cpp$")
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  set(${out_lib} ${lib} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
  set(${out_benches} ${benches} PARENT_SCOPE)
  set(${out_fuzzers} ${fuzzers} PARENT_SCOPE)
endfunction()

# One fuzz target: the corpus replay test in every testing build, and the
# libFuzzer program itself when OV_FUZZ is on (clang; see scripts/fuzz).
function(ov_fuzz_target lib file)
  get_filename_component(stem ${file} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  get_filename_component(dir ${file} DIRECTORY)
  set(corpus ${dir}/fuzz_corpus/${name})
  if(BUILD_TESTING)
    add_executable(${stem}_replay ${file} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_compile_options(${stem}_replay PRIVATE ${OV_WARNINGS})
    target_link_libraries(${stem}_replay PRIVATE ${lib} ${ARGN} GTest::gtest)
    ov_use_pch(${stem}_replay ov_test_pch "${OV_TEST_PCH_HEADERS}")
    add_test(NAME ${stem}_replay COMMAND ${stem}_replay ${corpus} --gtest_brief=1)
    set_tests_properties(${stem}_replay PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
  if(OV_FUZZ)
    add_executable(${stem} ${file})
    target_link_libraries(${stem} PRIVATE ${lib} ${ARGN})
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY OV_FUZZ_TARGETS "${stem}|${corpus}")
  endif()
endfunction()

# ov_layer(NAME <lib> [EXCLUDE <regex>] DEPS <public link deps...> TEST_DEPS <extra test deps...>)
function(ov_layer)
  cmake_parse_arguments(A "" "NAME;EXCLUDE" "DEPS;TEST_DEPS" ${ARGN})
  # Layers join the build as they get code: drop our own libraries that do not exist yet.
  foreach(var A_DEPS A_TEST_DEPS)
    set(kept "")
    foreach(d IN LISTS ${var})
      if(d MATCHES "^(ov_|orvane|dev_service)" AND NOT TARGET ${d})
        continue()
      endif()
      list(APPEND kept ${d})
    endforeach()
    set(${var} ${kept})
  endforeach()
  ov_collect_sources(lib tests benches fuzzers ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_EXCLUDE)
    list(FILTER lib EXCLUDE REGEX "${A_EXCLUDE}")
    list(FILTER tests EXCLUDE REGEX "${A_EXCLUDE}")
    list(FILTER benches EXCLUDE REGEX "${A_EXCLUDE}")
    list(FILTER fuzzers EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(NOT lib)
    return()  # the layer has no code yet
  endif()
  add_library(${A_NAME} STATIC ${lib})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${OV_WARNINGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  ov_use_pch(${A_NAME} ov_core "${OV_PCH_HEADERS}")

  file(GLOB_RECURSE testing CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  if(testing)
    add_library(${A_NAME}_testing STATIC ${testing})
    target_compile_options(${A_NAME}_testing PRIVATE ${OV_WARNINGS})
    target_link_libraries(${A_NAME}_testing PUBLIC ${A_NAME} GTest::gtest GTest::gmock)
  endif()

  if(BUILD_TESTING AND tests)
    add_executable(${A_NAME}_tests ${tests})
    target_compile_options(${A_NAME}_tests PRIVATE ${OV_WARNINGS})
    target_link_libraries(${A_NAME}_tests PRIVATE ${A_NAME} ${A_TEST_DEPS} ov_core_testing
                          GTest::gtest GTest::gmock GTest::gtest_main)
    if(TARGET ${A_NAME}_testing)
      target_link_libraries(${A_NAME}_tests PRIVATE ${A_NAME}_testing)
    endif()
    ov_use_pch(${A_NAME}_tests ov_test_pch "${OV_TEST_PCH_HEADERS}")
    # One ctest entry per program: starting a process per test case costs more
    # than the tests themselves. scripts/test sums the per-case counts.
    add_test(NAME ${A_NAME}_tests COMMAND ${A_NAME}_tests --gtest_brief=1)
    set_tests_properties(${A_NAME}_tests PROPERTIES TIMEOUT 600 LABELS ${A_NAME})
  endif()
  foreach(f IN LISTS fuzzers)
    ov_fuzz_target(${A_NAME} ${f} ${A_TEST_DEPS})
  endforeach()
  if(OV_BENCHMARKS AND benches)
    add_executable(${A_NAME}_bench ${benches})
    target_compile_options(${A_NAME}_bench PRIVATE ${OV_WARNINGS})
    target_link_libraries(${A_NAME}_bench PRIVATE ${A_NAME} ${A_TEST_DEPS} benchmark::benchmark_main)
  endif()
endfunction()
