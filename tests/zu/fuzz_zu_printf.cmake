# libFuzzer target for zu_printf's format parsing, run for a few seconds with
# a fixed seed as a test. libFuzzer comes with clang: with clang as the main
# compiler the fuzzer is an ordinary target; otherwise, when a clang++ is
# installed, one custom command builds it from the libzu sources with it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(zu_fuzz_compiler ${CMAKE_CXX_COMPILER})
else()
  find_program(ZU_FUZZ_CLANG_CXX NAMES clang++-14 clang++)
  set(zu_fuzz_compiler ${ZU_FUZZ_CLANG_CXX})
endif()

# On by default only where that compiler can link a fuzzer (clang without
# its runtime libraries cannot); probed once, when the option is first set.
set(zu_fuzz_default OFF)
if(zu_fuzz_compiler AND NOT DEFINED CACHE{ZU_FUZZ})
  set(zu_fuzz_probe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe)
  file(WRITE ${zu_fuzz_probe}.cpp
    "#include <cstddef>\n#include <cstdint>\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
  execute_process(
    COMMAND ${zu_fuzz_compiler} -fsanitize=fuzzer,address,undefined ${zu_fuzz_probe}.cpp
      -o ${zu_fuzz_probe}
    RESULT_VARIABLE zu_fuzz_probe_result OUTPUT_QUIET ERROR_QUIET)
  if(zu_fuzz_probe_result EQUAL 0)
    set(zu_fuzz_default ON)
  else()
    message(STATUS "fuzz_zu_printf: ${zu_fuzz_compiler} cannot link a fuzzer; ZU_FUZZ is off")
  endif()
endif()
option(ZU_FUZZ "Build the zu_printf fuzzer and run it briefly as a test" ${zu_fuzz_default})

if(ZU_FUZZ)
  set(zu_fuzz_source ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_zu_printf.cpp)
  set(zu_fuzz_flags -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -Wno-format)

  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(fuzz_zu_printf ${zu_fuzz_source} ${ZU_SOURCES})
    target_compile_options(fuzz_zu_printf PRIVATE ${ZU_LIBRARY_FLAGS} ${zu_fuzz_flags})
    target_link_options(fuzz_zu_printf PRIVATE -fsanitize=fuzzer,address,undefined)
    target_include_directories(fuzz_zu_printf PRIVATE
      $<TARGET_PROPERTY:libzu,INTERFACE_INCLUDE_DIRECTORIES>)
    set(zu_fuzz_binary $<TARGET_FILE:fuzz_zu_printf>)
  elseif(zu_fuzz_compiler)
    # Not beside the target's own name: Ninja would see one path twice.
    set(zu_fuzz_binary ${CMAKE_CURRENT_BINARY_DIR}/fuzz/fuzz_zu_printf)
    file(GLOB_RECURSE zu_fuzz_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/libzu/*.h)
    add_custom_command(OUTPUT ${zu_fuzz_binary}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fuzz
      COMMAND ${zu_fuzz_compiler} -std=c++20 ${ZU_LIBRARY_FLAGS} ${zu_fuzz_flags}
        "-I$<JOIN:$<TARGET_PROPERTY:libzu,INTERFACE_INCLUDE_DIRECTORIES>,;-I>"
        ${zu_fuzz_source} ${ZU_SOURCES} -o ${zu_fuzz_binary}
      DEPENDS ${zu_fuzz_source} ${ZU_SOURCES} ${zu_fuzz_headers}
      COMMAND_EXPAND_LISTS VERBATIM
      COMMENT "Building fuzz_zu_printf with ${zu_fuzz_compiler}")
    add_custom_target(fuzz_zu_printf ALL DEPENDS ${zu_fuzz_binary})
  else()
    message(FATAL_ERROR "ZU_FUZZ needs clang++ (libFuzzer), and none was found")
  endif()

  add_test(NAME fuzz_zu_printf
    COMMAND ${zu_fuzz_binary} -seed=1 -runs=500000 -max_total_time=5 -max_len=256
      -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz_zu_printf.dict)
  set_tests_properties(fuzz_zu_printf PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1"
    TIMEOUT 120)
endif()
