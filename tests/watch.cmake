# The probe program of the ZU_MALLOC_* option tests (test_alloc_watch.cpp):
# C without stdio, so its heap holds only the blocks it makes.
add_executable(watch_probe ${CMAKE_CURRENT_LIST_DIR}/watch_probe.c)
target_include_directories(watch_probe PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(watch_probe PRIVATE -Wall -Wextra -fno-builtin)
target_link_libraries(watch_probe PRIVATE zu_malloc pthread)
target_compile_definitions(test_alloc_watch PRIVATE ZU_WATCH_PROBE="$<TARGET_FILE:watch_probe>")
add_dependencies(test_alloc_watch watch_probe)

# heapmap's parser on the probe's text and JSON dumps of one heap.
add_test(NAME heapmap.formats
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/test_heapmap_formats.py $<TARGET_FILE:watch_probe>)
set_tests_properties(heapmap.formats PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
