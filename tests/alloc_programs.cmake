# Programs linked against the allocator that tests run as they are.
add_executable(hijack_probe ${CMAKE_CURRENT_LIST_DIR}/alloc/hijack_probe.cpp)
target_include_directories(hijack_probe PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(hijack_probe PRIVATE -fno-builtin-malloc -fno-builtin-free)
target_link_libraries(hijack_probe PRIVATE zu_malloc)
add_test(NAME AllocLibrary.OwnRoutinesCannotBeHijacked COMMAND hijack_probe)
