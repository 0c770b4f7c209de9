# Compiles the program's Windows resource script with the mingw-w64 windres, as the Windows build
# does. Without windres the check is skipped, except in CI (the CI variable set), where it fails.
#   cmake -DWINDRES=<path or empty> -DRC=<script> -DOUT=<file> -P windows_resources_check.cmake
if(NOT WINDRES)
  if(DEFINED ENV{CI})
    message(FATAL_ERROR "windres is required in CI (package binutils-mingw-w64-x86-64)")
  endif()
  message("windres not found: skipped")
  return()
endif()
get_filename_component(rc_dir "${RC}" DIRECTORY)
execute_process(COMMAND "${WINDRES}" -c 65001 -I "${rc_dir}" -i "${RC}" -O coff -o "${OUT}"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "windres failed on ${RC}:\n${errors}")
endif()
message(STATUS "windres compiled ${RC}")
