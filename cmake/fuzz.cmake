# Fuzz harnesses. Each decoder that reads outside input has a harness in its unit's
# tests/fuzz/ folder, with seed inputs in corpus/ and minimised crash inputs in regressions/.
#
# With MIREL_FUZZ=ON (clang 16, see scripts/fuzz) every target is built with the fuzzer's
# coverage hooks and AddressSanitizer + UndefinedBehaviorSanitizer, and each harness becomes
# a libFuzzer program. In every other build the same harness is linked with a small replay
# driver and registered as a `unit` test that runs it over corpus/ and regressions/, so the
# normal and sanitizer stages replay every seed and every past crash.
option(MIREL_FUZZ "Build the fuzz harnesses as libFuzzer programs (needs clang 16)" OFF)

if(MIREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MIREL_FUZZ needs clang (scripts/fuzz configures clang-16)")
  endif()
  # g++ 12's <expected> asks for the concepts level that clang 16 implements without
  # claiming it; the redefinition of the predefined macro is intended.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -D__cpp_concepts=202002L -Wno-macro-redefined)
  # Asio sees no coroutine support in clang with g++'s library, which has it: the frame
  # reading harness runs read_frame as a coroutine.
  add_compile_definitions(ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(mirel_fuzzers)
endif()

# mirel_fuzz(NAME SOURCES ... LIBS ... [MAX_LEN bytes])
# Called from a tests/fuzz/CMakeLists.txt; the seeds are in corpus/NAME/, past crash inputs in
# regressions/NAME/ and a libFuzzer dictionary, if any, in NAME.dict.
function(mirel_fuzz name)
  cmake_parse_arguments(F "" "MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(exe mirel_fuzz_${name})
  add_executable(${exe} ${F_SOURCES})
  target_link_libraries(${exe} PRIVATE ${F_LIBS})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(MIREL_FUZZ)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    add_dependencies(mirel_fuzzers ${exe})
    # One description per target for scripts/fuzz.
    set(dict "")
    if(EXISTS ${dir}/${name}.dict)
      set(dict ${dir}/${name}.dict)
    endif()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name}
         CONTENT "$<TARGET_FILE:${exe}>\n${dir}/corpus/${name}\n${dir}/regressions/${name}\n${F_MAX_LEN}\n${dict}\n")
  else()
    target_sources(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/testing/fuzz/replay_main.cpp)
    add_test(NAME ${exe}.replay COMMAND ${exe} ${dir}/corpus/${name} ${dir}/regressions/${name})
    set_tests_properties(${exe}.replay PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()

# Adds the tests/fuzz/ folder of every unit that is part of this build.
function(mirel_fuzz_add_harnesses)
  foreach(unit IN LISTS MIREL_UNITS)
    if(MIREL_ONLY AND NOT unit IN_LIST MIREL_ONLY)
      continue()
    endif()
    if(EXISTS ${PROJECT_SOURCE_DIR}/${unit}/tests/fuzz/CMakeLists.txt)
      add_subdirectory(${PROJECT_SOURCE_DIR}/${unit}/tests/fuzz ${CMAKE_BINARY_DIR}/${unit}/tests-fuzz)
    endif()
  endforeach()
endfunction()
