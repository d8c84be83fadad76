# Real programs under the allocator: tests/programs/real_programs.sh runs each with
# libzu_malloc.so preloaded and compares its output with a run on the C
# library's allocator. interpose_check is preloaded behind it to prove, in
# every process, that the allocation functions really are ours; it is not
# linked against the allocator, so it checks what the dynamic linker chose.
add_library(interpose_check MODULE ${CMAKE_CURRENT_LIST_DIR}/programs/interpose_check.c)
set_target_properties(interpose_check PROPERTIES PREFIX "" POSITION_INDEPENDENT_CODE ON)
# Its malloc/free pairs must stay real calls, not be folded away.
target_compile_options(interpose_check PRIVATE -Wall -Wextra -fno-builtin)
target_link_libraries(interpose_check PRIVATE ${CMAKE_DL_LIBS})

add_test(NAME AllocRealPrograms
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/programs/real_programs.sh
          $<TARGET_FILE:zu_malloc> $<TARGET_FILE:interpose_check>)
set_tests_properties(AllocRealPrograms PROPERTIES TIMEOUT 300)
