# The lock rule is checked by clang (-Wthread-safety on the allocator): a
# probe that calls a routine needing g_mut without holding it (line 13)
# must draw the warning, naming the mutex; the call under a guard (line 8)
# must not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_test(NAME AllocLockRule.CallWithoutTheLockIsFlagged
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wthread-safety
      -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/libzu
      ${CMAKE_CURRENT_LIST_DIR}/lock_rule_probe.cpp)
  set_tests_properties(AllocLockRule.CallWithoutTheLockIsFlagged PROPERTIES
    PASS_REGULAR_EXPRESSION "lock_rule_probe.cpp:13:[0-9]+: warning: calling function 'add_tiny' requires holding mutex 'g_mut'"
    FAIL_REGULAR_EXPRESSION "lock_rule_probe.cpp:8:")
endif()
