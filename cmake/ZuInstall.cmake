# Installation and use from other projects: the allocator, the static libzu,
# the public headers, alloc_demo, the zu-run launcher and the heap-map tool
# go into the GNU directories, with a CMake package that exports
# zu_malloc::zu_malloc and zu_malloc::libzu and a pkg-config file for each.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers go flat into a directory of their own: they include each other
# by bare name, and names such as get_next_line.h must not land in include/.
set(ZU_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zu_malloc)
set(ZU_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zu_malloc)

target_include_directories(libzu PUBLIC $<INSTALL_INTERFACE:${ZU_INSTALL_INCLUDEDIR}>)
target_include_directories(zu_malloc PUBLIC $<INSTALL_INTERFACE:${ZU_INSTALL_INCLUDEDIR}>)
# The same names for a project that adds this one with add_subdirectory.
add_library(zu_malloc::zu_malloc ALIAS zu_malloc)
add_library(zu_malloc::libzu ALIAS libzu)

install(TARGETS zu_malloc libzu EXPORT zu_mallocTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
# The installed demo finds the installed library relative to itself, so it
# runs without LD_LIBRARY_PATH, from a tree moved as a whole too; in the
# build tree it keeps no search path (see the top-level CMakeLists.txt).
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZU_DEMO_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH ZU_DEMO_RPATH /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set(ZU_DEMO_RPATH "$ORIGIN/${ZU_DEMO_RPATH}")
endif()
set_target_properties(alloc_demo PROPERTIES INSTALL_RPATH "${ZU_DEMO_RPATH}")
install(TARGETS alloc_demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

# Public headers only: the allocator's internals and libzu's private headers
# stay in the source tree. OPTIONAL, since a subsystem's header may not have
# been written yet; the install test compiles every header that was installed.
set(ZU_PUBLIC_HEADERS
  zu_malloc.h
  libzu/libzu.h
  libzu/zu_vector.h
  libzu/zu_vecint.h
  libzu/zu_hashmap.h
  libzu/zu_priority_queue.h
  libzu/zu_printf/zu_printf_bonus.h
  libzu/sorting/zu_sorting.h
  libzu/get_next_line/get_next_line.h)
list(TRANSFORM ZU_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/)
install(FILES ${ZU_PUBLIC_HEADERS} DESTINATION ${ZU_INSTALL_INCLUDEDIR}
  COMPONENT Development OPTIONAL)

# ------------------------------------------------------------ CMake package
install(EXPORT zu_mallocTargets NAMESPACE zu_malloc::
  DESTINATION ${ZU_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zu_mallocConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zu_mallocConfig.cmake
  INSTALL_DESTINATION ${ZU_INSTALL_CMAKEDIR})
# The libraries are built for x86-64 only: the version file also refuses a
# consumer whose pointers are not 64 bits wide.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zu_mallocConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/zu_mallocConfig.cmake
  ${PROJECT_BINARY_DIR}/zu_mallocConfigVersion.cmake
  DESTINATION ${ZU_INSTALL_CMAKEDIR} COMPONENT Development)

# ------------------------------------------------------------ pkg-config
# Written when installing, so that the paths in them are those of the prefix
# actually installed to (cmake --install --prefix), not the configured one.
foreach(module zu_malloc libzu)
  set(template ${CMAKE_CURRENT_LIST_DIR}/${module}.pc.in)
  set(output ${PROJECT_BINARY_DIR}/pkgconfig/${module}.pc)
  string(CONFIGURE [[
    set(ZU_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(ZU_PC_LIBDIR "@CMAKE_INSTALL_LIBDIR@")
    set(ZU_PC_INCLUDEDIR "@ZU_INSTALL_INCLUDEDIR@")
    foreach(variable ZU_PC_LIBDIR ZU_PC_INCLUDEDIR)
      if(NOT IS_ABSOLUTE "${${variable}}")
        set(${variable} "\${prefix}/${${variable}}")
      endif()
    endforeach()
    set(PROJECT_VERSION "@PROJECT_VERSION@")
    configure_file("@template@" "@output@" @ONLY)
  ]] code @ONLY)
  install(CODE "${code}" COMPONENT Development)
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
endforeach()

# ------------------------------------------------------------ zu-run
# The launcher finds the library relative to its own location, so the
# installed tree can be moved as a whole; an absolute bindir or libdir is
# taken as it is.
get_target_property(ZU_MALLOC_SOVERSION zu_malloc SOVERSION)
set(ZU_RUN_LIBRARY_NAME
  ${CMAKE_SHARED_LIBRARY_PREFIX}zu_malloc${CMAKE_SHARED_LIBRARY_SUFFIX}.${ZU_MALLOC_SOVERSION})
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZU_RUN_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH ZU_RUN_LIBDIR
    /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set(ZU_RUN_LIBDIR "\${bindir}/${ZU_RUN_LIBDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/tools/zu-run.in ${PROJECT_BINARY_DIR}/zu-run @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/zu-run
  DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

# ------------------------------------------------------------ heapmap
# A Python script and its package; both go into one directory under
# libexec, and bindir gets a relative symlink to the script (Python puts the
# directory of the symlink's target on its path, where the package lies).
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/heapmap
  DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zu_malloc COMPONENT Runtime OPTIONAL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/heapmap_lib
  DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zu_malloc COMPONENT Runtime OPTIONAL
  PATTERN __pycache__ EXCLUDE PATTERN *.pyc EXCLUDE)
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBEXECDIR}")
  set(ZU_HEAPMAP_LINK_TARGET ${CMAKE_INSTALL_FULL_LIBEXECDIR}/zu_malloc/heapmap)
else()
  file(RELATIVE_PATH ZU_HEAPMAP_LINK_TARGET
    /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBEXECDIR}/zu_malloc/heapmap)
endif()
string(CONFIGURE [[
  set(bindir "@CMAKE_INSTALL_BINDIR@")
  set(script "@CMAKE_INSTALL_LIBEXECDIR@/zu_malloc/heapmap")
  foreach(variable bindir script)
    if(NOT IS_ABSOLUTE "${${variable}}")
      set(${variable} "${CMAKE_INSTALL_PREFIX}/${${variable}}")
    endif()
  endforeach()
  if(EXISTS "$ENV{DESTDIR}${script}")
    message(STATUS "Installing: $ENV{DESTDIR}${bindir}/heapmap")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${bindir}")
    file(CREATE_LINK "@ZU_HEAPMAP_LINK_TARGET@" "$ENV{DESTDIR}${bindir}/heapmap" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${bindir}/heapmap")
  endif()
]] code @ONLY)
install(CODE "${code}" COMPONENT Runtime)
