# A program that defines and exports its own g_state and g_mut runs to
# completion under the preloaded allocator, its globals untouched.
add_executable(own_globals_probe ${CMAKE_CURRENT_LIST_DIR}/own_globals_probe.cpp)
target_compile_options(own_globals_probe PRIVATE -fno-builtin)
target_link_options(own_globals_probe PRIVATE -rdynamic)
add_test(NAME AllocSymbols.ProgramWithItsOwnGStateRunsUnderPreload COMMAND own_globals_probe)
set_tests_properties(AllocSymbols.ProgramWithItsOwnGStateRunsUnderPreload PROPERTIES
  ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:zu_malloc>"
  PASS_REGULAR_EXPRESSION "own globals intact")
