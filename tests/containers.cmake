# The container tests count and fail libzu's allocations: their binaries
# route malloc and free of the statically linked code through
# alloc_probe.cpp. --wrap touches only the objects linked in, so it works
# the same with the C library's allocator and with the sanitizers'.
foreach(name test_zu_list test_zu_hashmap test_zu_priority_queue test_zu_vecint)
  foreach(target ${name} ${name}_sanitized)
    if(TARGET ${target})
      target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/alloc_probe.cpp)
      target_link_options(${target} PRIVATE -Wl,--wrap=malloc -Wl,--wrap=free)
    endif()
  endforeach()
endforeach()
