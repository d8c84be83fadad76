# zu_add_test: one call holds a test binary's whole link recipe.
#
#   zu_add_test(NAME <target> SOURCES <file>...
#               [ALLOC] [SANITIZED] [WRAP_MALLOC]
#               [EXTRA_OPTIONS <compile option>...])
#
# Without ALLOC the binary links the static libzu and runs on the C
# library's allocator. Its GoogleTest cases become ctest tests of their own
# names.
#
# ALLOC     links against libzu_malloc.so ahead of everything else, so every
#           allocation of the process, the test framework's included, is
#           ours. The tests read headers around the blocks they get, so the
#           compiler must not treat any allocation function as its own
#           (-fno-builtin). ZU_MALLOC_LIBRARY, ZU_ALLOC_DEMO, ZU_SOURCE_DIR and
#           ZU_BINARY_DIR name the library, the demo and the trees.
# SANITIZED also builds <target>_sanitized, the same sources against an
#           AddressSanitizer + UndefinedBehaviorSanitizer build of libzu; its
#           cases are the same names with ".sanitized" appended.
# WRAP_MALLOC links support/alloc_probe.cpp in and routes malloc and free of
#           the statically linked objects (the test's and libzu's) through it
#           with -Wl,--wrap, so that AllocationProbe counts and fails them.
#           --wrap touches only those objects: it works the same over the C
#           library's allocator and over the sanitizer's.
# EXTRA_OPTIONS are compile options for this test's binaries only.

set(ZU_TEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/support)
set(ZU_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

add_library(libzu_sanitized STATIC ${ZU_SOURCES})
target_compile_options(libzu_sanitized PRIVATE ${ZU_LIBRARY_FLAGS} ${ZU_SANITIZER_FLAGS})
target_link_options(libzu_sanitized PUBLIC -fsanitize=address,undefined)
target_include_directories(libzu_sanitized PUBLIC $<TARGET_PROPERTY:libzu,INTERFACE_INCLUDE_DIRECTORIES>)

# Every source handed to zu_add_test, so that zu_check_tests_added can tell
# a test file that no call builds.
set_property(GLOBAL PROPERTY ZU_TEST_SOURCES "")

function(zu_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "ALLOC;SANITIZED;WRAP_MALLOC" "NAME" "SOURCES;EXTRA_OPTIONS")
  if(NOT arg_NAME OR NOT arg_SOURCES OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zu_add_test(NAME <target> SOURCES <file>... [ALLOC] [SANITIZED] "
      "[WRAP_MALLOC] [EXTRA_OPTIONS ...]): got ${ARGV}")
  endif()
  if(arg_ALLOC AND arg_SANITIZED)
    message(FATAL_ERROR "zu_add_test(${arg_NAME}): the sanitizers' allocator and "
      "libzu_malloc.so cannot both own malloc")
  endif()
  list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set_property(GLOBAL APPEND PROPERTY ZU_TEST_SOURCES ${arg_SOURCES})

  set(variants ${arg_NAME})
  if(arg_SANITIZED)
    list(APPEND variants ${arg_NAME}_sanitized)
  endif()
  foreach(target ${variants})
    add_executable(${target} ${arg_SOURCES})
    target_include_directories(${target} PRIVATE ${ZU_TEST_SUPPORT_DIR})
    target_compile_options(${target} PRIVATE ${arg_EXTRA_OPTIONS})
    if(arg_WRAP_MALLOC)
      target_sources(${target} PRIVATE ${ZU_TEST_SUPPORT_DIR}/alloc_probe.cpp)
      target_link_options(${target} PRIVATE -Wl,--wrap=malloc -Wl,--wrap=free)
    endif()
  endforeach()

  if(arg_ALLOC)
    target_include_directories(${arg_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${arg_NAME} PRIVATE -fno-builtin)
    target_compile_definitions(${arg_NAME} PRIVATE
      ZU_MALLOC_LIBRARY="$<TARGET_FILE:zu_malloc>"
      ZU_ALLOC_DEMO="$<TARGET_FILE:alloc_demo>"
      ZU_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ZU_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # zu_malloc first, so its malloc/free/realloc win over the C library's.
    target_link_libraries(${arg_NAME} PRIVATE zu_malloc libzu GTest::gtest_main pthread)
    add_dependencies(${arg_NAME} alloc_demo)
  else()
    target_link_libraries(${arg_NAME} PRIVATE libzu GTest::gtest_main pthread)
  endif()
  gtest_discover_tests(${arg_NAME} DISCOVERY_MODE PRE_TEST)

  if(arg_SANITIZED)
    target_compile_options(${arg_NAME}_sanitized PRIVATE ${ZU_SANITIZER_FLAGS})
    target_link_libraries(${arg_NAME}_sanitized PRIVATE libzu_sanitized GTest::gtest_main pthread)
    gtest_discover_tests(${arg_NAME}_sanitized DISCOVERY_MODE PRE_TEST TEST_SUFFIX .sanitized
      PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()

# A test file in one of the given folders that no zu_add_test call builds
# would never run: that stops the configuration.
function(zu_check_tests_added)
  get_property(added GLOBAL PROPERTY ZU_TEST_SOURCES)
  foreach(folder ${ARGV})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/test_*.cpp)
    foreach(source ${sources})
      if(NOT source IN_LIST added)
        message(FATAL_ERROR "${source} is built by no zu_add_test call: "
          "add one to ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt")
      endif()
    endforeach()
  endforeach()
endfunction()
