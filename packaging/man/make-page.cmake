# Writes one compressed manual page: help2man reads the program's --help, the include file adds
# the sections that --help does not have. Run as a script by packaging/CMakeLists.txt with
# HELP2MAN, PROGRAM, NAME, DESCRIPTION, VERSION, INCLUDE and OUTPUT set, and EPOCH, the page's
# date in seconds (help2man takes it from SOURCE_DATE_EPOCH), when known.
if(EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
endif()
get_filename_component(folder "${OUTPUT}" DIRECTORY)
set(page "${folder}/${NAME}.1")
execute_process(
  COMMAND "${HELP2MAN}" --locale=C.UTF-8 --no-info --no-discard-stderr "--version-string=${VERSION}"
          "--name=${DESCRIPTION}" "--include=${INCLUDE}" "--output=${page}" "${PROGRAM}"
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${NAME}: ${errors}")
endif()
# The pages hold Chinese text: the first line tells groff's preprocessor the encoding, and the
# lines are left-aligned, since a line of Chinese has no spaces that justifying could stretch;
# names and addresses are not hyphenated.
file(READ "${page}" text)
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.ad l\n.nh\n" text "${text}")
file(WRITE "${page}" "'\\\" -*- coding: UTF-8 -*-\n${text}")
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
