# A program that defines and exports its own g_state and g_mut runs to
# completion under the preloaded allocator, its globals untouched.
add_executable(own_globals_probe ${CMAKE_CURRENT_LIST_DIR}/own_globals_probe.cpp)
target_compile_options(own_globals_probe PRIVATE -fno-builtin)
target_link_options(own_globals_probe PRIVATE -rdynamic)
add_test(NAME AllocSymbols.ProgramWithItsOwnGStateRunsUnderPreload COMMAND own_globals_probe)
set_tests_properties(AllocSymbols.ProgramWithItsOwnGStateRunsUnderPreload PROPERTIES
  ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:zu_malloc>"
  PASS_REGULAR_EXPRESSION "own globals intact")

# A program linked against the allocator that reads g_state through a copy
# relocation sees the live heap.
add_executable(copy_reloc_probe ${CMAKE_CURRENT_LIST_DIR}/copy_reloc_probe.cpp)
target_include_directories(copy_reloc_probe PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/libzu)
target_compile_options(copy_reloc_probe PRIVATE -fno-builtin -fno-pie)
target_link_options(copy_reloc_probe PRIVATE -no-pie)
set_target_properties(copy_reloc_probe PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_link_libraries(copy_reloc_probe PRIVATE zu_malloc)
add_test(NAME AllocSymbols.ProgramReadingACopyOfGStateSeesTheLiveHeap COMMAND copy_reloc_probe)
set_tests_properties(AllocSymbols.ProgramReadingACopyOfGStateSeesTheLiveHeap PROPERTIES
  PASS_REGULAR_EXPRESSION "the copy of g_state follows the heap")
