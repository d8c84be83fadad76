# The heap map tool (tools/heapmap) is Python with only the standard
# library; its unittest script finds the tool relative to itself.
add_test(NAME heapmap COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_heapmap.py)
set_tests_properties(heapmap PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
