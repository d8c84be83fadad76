# The trace recorder and replayer of the benchmark suite (bench/): a
# program of known calls is recorded, its trace read back, and traces are
# replayed under the C library's allocator and under ours.
# The bench directory comes after this one, so its targets are named, not
# looked up.
if(ZU_BUILD_BENCH AND EXISTS ${PROJECT_SOURCE_DIR}/bench/CMakeLists.txt)
  add_executable(trace_subject ${CMAKE_CURRENT_LIST_DIR}/trace_subject.c)
  target_compile_options(trace_subject PRIVATE -Wall -Wextra -fno-builtin)
  target_link_libraries(trace_subject PRIVATE pthread)
  add_test(NAME TraceReplay
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/test_trace_replay.py
            $<TARGET_FILE:trace_recorder> $<TARGET_FILE:bench_trace_replay>
            $<TARGET_FILE:trace_subject> $<TARGET_FILE:zu_malloc>)
  set_tests_properties(TraceReplay PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1 TIMEOUT 120)
endif()
