# The formatted-output tests hand non-literal formats, and directives
# that the C library calls undefined, to zu_printf and snprintf on purpose.
foreach(target test_zu_printf test_zu_printf_sanitized)
  if(TARGET ${target})
    target_compile_options(${target} PRIVATE -Wno-format)
  endif()
endforeach()
