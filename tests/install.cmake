# Tests of the installed tree: the build is installed into a prefix under
# the build directory (fixture zu_install), then downstream projects build
# against it with find_package from C and from C++ and with pkg-config, the
# installed headers compile alone as C and as C++, and the zu-run launcher
# runs real programs. Steps live in install_test.sh, one per test.
if(NOT DEFINED ZU_INSTALL_INCLUDEDIR)
  message(FATAL_ERROR "cmake/ZuInstall.cmake must be included before the tests")
endif()
set(ZU_INSTALL_TEST_ENVIRONMENT
  "ZU_SOURCE=${PROJECT_SOURCE_DIR}"
  "ZU_BUILD=${PROJECT_BINARY_DIR}"
  "ZU_WORK=${CMAKE_CURRENT_BINARY_DIR}/install-test"
  "ZU_DOWNSTREAM=${CMAKE_CURRENT_SOURCE_DIR}/install/downstream"
  "ZU_CMAKE=${CMAKE_COMMAND}"
  "ZU_GENERATOR=${CMAKE_GENERATOR}"
  "ZU_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}"
  "ZU_CC=${CMAKE_C_COMPILER}"
  "ZU_CXX=${CMAKE_CXX_COMPILER}"
  "ZU_BINDIR=${CMAKE_INSTALL_BINDIR}"
  "ZU_LIBDIR=${CMAKE_INSTALL_LIBDIR}"
  "ZU_INCLUDEDIR=${ZU_INSTALL_INCLUDEDIR}"
  "ZU_VERSION=${PROJECT_VERSION}")

foreach(step prefix cmake_c cmake_cxx pkg_config headers launcher)
  add_test(NAME install.${step}
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.sh ${step})
  set_tests_properties(install.${step} PROPERTIES
    ENVIRONMENT "${ZU_INSTALL_TEST_ENVIRONMENT}"
    SKIP_RETURN_CODE 77
    TIMEOUT 120)
  if(step STREQUAL prefix)
    set_tests_properties(install.${step} PROPERTIES FIXTURES_SETUP zu_install)
  else()
    set_tests_properties(install.${step} PROPERTIES FIXTURES_REQUIRED zu_install)
  endif()
endforeach()
