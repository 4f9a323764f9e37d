# Read by CPack before it builds the Debian package (through the project file that
# packaging/CMakeLists.txt generates): the package's Depends, found by dpkg-shlibdeps from the
# libraries that the packaged binaries load. FLVLib.dll is the package's own library, found in
# the build's program folder and needing no dependency of its own.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(KESTROVA_SHLIBDEPS dpkg-shlibdeps)
  if(NOT KESTROVA_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found: install dpkg-dev (scripts/setup test)")
  endif()
  # dpkg-shlibdeps expects to run in a source tree: an empty control file is enough.
  file(MAKE_DIRECTORY "${KESTROVA_SHLIBDEPS_DIR}/debian")
  file(WRITE "${KESTROVA_SHLIBDEPS_DIR}/debian/control" "")
  execute_process(
    COMMAND "${KESTROVA_SHLIBDEPS}" -O --ignore-missing-info "-l${KESTROVA_PRIVATE_DIR}"
            ${KESTROVA_PACKAGED_BINARIES}
    WORKING_DIRECTORY "${KESTROVA_SHLIBDEPS_DIR}"
    RESULT_VARIABLE status OUTPUT_VARIABLE found ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT found MATCHES "^shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps failed: ${errors}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" found "${found}")
  string(STRIP "${found}" CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
