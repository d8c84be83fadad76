# test_zu_sorting counts and fails libzu's allocations through a malloc
# wrapper of its own, so that it sees the radix sort's work arrays: the
# linker routes every malloc call of the test's objects and of the static
# libzu to __wrap_malloc. This works with and without the sanitizers, whose
# malloc stays the one that __real_malloc reaches.
foreach(target test_zu_sorting test_zu_sorting_sanitized)
  if(TARGET ${target})
    target_link_options(${target} PRIVATE -Wl,--wrap=malloc)
  endif()
endforeach()
