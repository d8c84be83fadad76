# The heap map tool (tools/heapmap) is Python with only the standard
# library; its unittest script finds the tool relative to itself.
add_test(NAME heapmap COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_heapmap.py)
set_tests_properties(heapmap PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;HEAPMAP_PROJECT_VERSION=${PROJECT_VERSION}")

# The interactive page in headless Chromium, on the dumps of a real program
# run on the allocator. Skipped (77) where Chromium is not installed, except
# under CI, which installs it.
add_executable(heapmap_program ${CMAKE_CURRENT_LIST_DIR}/heapmap_program.c)
target_compile_options(heapmap_program PRIVATE -Wall -Wextra -fno-builtin)
target_link_libraries(heapmap_program PRIVATE zu_malloc)
set(ZU_HEAPMAP_BROWSER_ENVIRONMENT
  PYTHONDONTWRITEBYTECODE=1
  HEAPMAP_PROGRAM=$<TARGET_FILE:heapmap_program>
  HEAPMAP_WORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/heapmap_browser)
add_test(NAME heapmap_browser COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_heapmap_browser.py)
set_tests_properties(heapmap_browser PROPERTIES
  ENVIRONMENT "${ZU_HEAPMAP_BROWSER_ENVIRONMENT}" SKIP_RETURN_CODE 77 TIMEOUT 300)

# cmake --build --preset default --target heapmap_screenshots runs the
# browser test and copies its two screenshots into docs/ for the README.
add_custom_target(heapmap_screenshots
  COMMAND ${CMAKE_COMMAND} -E env ${ZU_HEAPMAP_BROWSER_ENVIRONMENT}
          HEAPMAP_SCREENSHOT_DIR=${PROJECT_SOURCE_DIR}/docs
          python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_heapmap_browser.py
  DEPENDS heapmap_program
  USES_TERMINAL
  COMMENT "Running the heap map's browser test and copying its screenshots into docs/")
