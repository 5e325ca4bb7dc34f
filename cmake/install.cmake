# Installation layout of the server, its configuration and its service
# files, beside the rules that each folder keeps for its own programs,
# libraries and headers.
#
# The server reads kelmserver.ini from the directory of its own program file
# (the real file: links are resolved), so the program gets a directory of
# its own, with the configuration kept where configuration belongs:
#
#   bin/kelmserver                           link to lib/kelmserver/kelmserver
#   lib/kelmserver/kelmserver                the server program
#   lib/kelmserver/kelmserver.ini            link to etc/kelmserver/kelmserver.ini
#   etc/kelmserver/kelmserver.ini            the configuration, installed only
#                                            when absent: an edited one is kept
#   etc/kelmserver/kelmserver.ini.sample     the configuration as shipped
#   lib/systemd/system/kelmserver.service    the service unit
#   lib/sysusers.d/kelmserver.conf           the service's system user
#
# etc stands for CMAKE_INSTALL_SYSCONFDIR, which is /etc for the prefix /usr.
# Links and the unit's program path are made at install time, so that
# `cmake --install --prefix DIR` and DESTDIR staging both come out right.

set(KELM_INSTALL_SERVERDIR "lib/kelmserver" CACHE STRING
    "Directory of the server program and the link to its kelmserver.ini, under the prefix")
set(KELM_INSTALL_CONFDIR "${CMAKE_INSTALL_SYSCONFDIR}/kelmserver" CACHE STRING
    "Directory of kelmserver.ini, under the prefix unless absolute")
set(KELM_INSTALL_UNITDIR "lib/systemd/system" CACHE STRING
    "Directory of kelmserver.service, under the prefix")
set(KELM_INSTALL_SYSUSERSDIR "lib/sysusers.d" CACHE STRING
    "Directory of the sysusers.d entry for the service's user, under the prefix")

# The installed server finds libkelmservices.so from its own directory.
file(RELATIVE_PATH _kelm_server_to_libdir
     "/prefix/${KELM_INSTALL_SERVERDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
set_property(TARGET kelmserver PROPERTY INSTALL_RPATH "$ORIGIN/${_kelm_server_to_libdir}")
install(TARGETS kelmserver RUNTIME DESTINATION ${KELM_INSTALL_SERVERDIR})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/kelmserver.ini
        DESTINATION ${KELM_INSTALL_CONFDIR}
        RENAME kelmserver.ini.sample
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kelmserver.sysusers
        DESTINATION ${KELM_INSTALL_SYSUSERSDIR}
        RENAME kelmserver.conf)

# What install time does: the configuration when there is none yet, the two
# links, and the unit with the installed program's path in it.
set(_kelm_layout_code [=[
  function(KELM_FULLDIR out dir)
    if(IS_ABSOLUTE "${dir}")
      set(full "${dir}")
    elseif(dir MATCHES "^etc(/|$)" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
      set(full "/${dir}")  # configuration of the system's own prefix lives in /etc
    else()
      set(full "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    set(${out} "${full}" PARENT_SCOPE)
  endfunction()

  function(KELM_LINK target link)
    message(STATUS "Installing: $ENV{DESTDIR}${link} -> ${target}")
    file(REMOVE "$ENV{DESTDIR}${link}")
    file(CREATE_LINK "${target}" "$ENV{DESTDIR}${link}" SYMBOLIC)
  endfunction()

  KELM_FULLDIR(kelm_serverdir "@KELM_INSTALL_SERVERDIR@")
  KELM_FULLDIR(kelm_confdir "@KELM_INSTALL_CONFDIR@")
  KELM_FULLDIR(kelm_bindir "@CMAKE_INSTALL_BINDIR@")
  KELM_FULLDIR(kelm_unitdir "@KELM_INSTALL_UNITDIR@")
  set(kelm_program "${kelm_serverdir}/kelmserver")
  set(kelm_config "${kelm_confdir}/kelmserver.ini")

  if(EXISTS "$ENV{DESTDIR}${kelm_config}")
    message(STATUS "Keeping: $ENV{DESTDIR}${kelm_config}")
  else()
    message(STATUS "Installing: $ENV{DESTDIR}${kelm_config}")
    file(COPY_FILE "$ENV{DESTDIR}${kelm_config}.sample" "$ENV{DESTDIR}${kelm_config}")
    # It will hold passwords: readable by its owner and group only.
    file(CHMOD "$ENV{DESTDIR}${kelm_config}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${kelm_config}")

  file(RELATIVE_PATH kelm_to_config "${kelm_serverdir}" "${kelm_config}")
  KELM_LINK("${kelm_to_config}" "${kelm_serverdir}/kelmserver.ini")
  file(RELATIVE_PATH kelm_to_program "${kelm_bindir}" "${kelm_program}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${kelm_bindir}")
  KELM_LINK("${kelm_to_program}" "${kelm_bindir}/kelmserver")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES
       "$ENV{DESTDIR}${kelm_serverdir}/kelmserver.ini" "$ENV{DESTDIR}${kelm_bindir}/kelmserver")

  set(KELM_SERVER_PROGRAM "${kelm_program}")
  set(KELM_SERVER_DIR "${kelm_serverdir}")
  set(KELM_CONFIG_FILE "${kelm_config}")
  file(READ "@PROJECT_SOURCE_DIR@/packaging/kelmserver.service.in" kelm_unit)
  string(CONFIGURE "${kelm_unit}" kelm_unit @ONLY)
  message(STATUS "Installing: $ENV{DESTDIR}${kelm_unitdir}/kelmserver.service")
  file(WRITE "$ENV{DESTDIR}${kelm_unitdir}/kelmserver.service" "${kelm_unit}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${kelm_unitdir}/kelmserver.service")
]=])
string(CONFIGURE "${_kelm_layout_code}" _kelm_layout_code @ONLY)
install(CODE "${_kelm_layout_code}")

# The client library for other projects: a CMake package (find_package(Kelm)
# gives Kelm::client) and kelm.pc for pkg-config.
set(KELM_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Kelm" CACHE STRING
    "Directory of the CMake package files, under the prefix")
install(EXPORT KelmTargets NAMESPACE Kelm:: DESTINATION ${KELM_INSTALL_CMAKEDIR})
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KelmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KelmConfig.cmake INSTALL_DESTINATION ${KELM_INSTALL_CMAKEDIR})
# While the major version is 0, a minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KelmConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KelmConfig.cmake ${PROJECT_BINARY_DIR}/KelmConfigVersion.cmake
        DESTINATION ${KELM_INSTALL_CMAKEDIR})

# kelm.pc is written at install time, when the prefix is known. A program
# linked by its flags finds libkelmservices.so without LD_LIBRARY_PATH: the
# flags carry an rpath to the library directory unless that is one the
# system's linker searches anyway.
set(_kelm_pc_code [=[
  set(KELM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KELM_PC_LIBDIR "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@")
  set(KELM_PC_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_INCLUDEDIR@")
  set(KELM_PC_RPATH " -Wl,-rpath,\${libdir}")
  foreach(system_dir IN ITEMS @CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES@)
    if(KELM_PC_LIBDIR STREQUAL system_dir)
      set(KELM_PC_RPATH "")
    endif()
  endforeach()
  set(PROJECT_VERSION "@PROJECT_VERSION@")
  file(READ "@PROJECT_SOURCE_DIR@/packaging/kelm.pc.in" kelm_pc)
  string(CONFIGURE "${kelm_pc}" kelm_pc @ONLY)
  set(kelm_pc_file "$ENV{DESTDIR}${KELM_PC_LIBDIR}/pkgconfig/kelm.pc")
  message(STATUS "Installing: ${kelm_pc_file}")
  file(WRITE "${kelm_pc_file}" "${kelm_pc}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kelm_pc_file}")
]=])
string(CONFIGURE "${_kelm_pc_code}" _kelm_pc_code @ONLY)
install(CODE "${_kelm_pc_code}")
