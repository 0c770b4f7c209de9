# Fails when a test that runs the built program can be built without building the program first.
#   cmake -DSOURCE_DIR=<tests/> -DBUILD_DIR=<build tree> -DNINJA=<ninja> -P program_dependency_check.cmake
# A test runs the program when it is one of the program's own tests (tests/bin/) or includes the
# program runner; its executable tests/<area>_<name>_test must then have bin/orvanta_cli among the
# inputs Ninja builds for it.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT BUILD_DIR OR NOT NINJA)
  message(FATAL_ERROR "program dependency check: SOURCE_DIR, BUILD_DIR and NINJA are required")
endif()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*_test.cpp")
set(missing 0)
set(checked 0)
foreach(source ${sources})
  file(STRINGS "${SOURCE_DIR}/${source}" runner REGEX "^#include \"program_runner\\.h\"")
  if(NOT runner AND NOT source MATCHES "^bin/")
    continue()
  endif()
  get_filename_component(name "${source}" NAME_WE)
  get_filename_component(area "${source}" DIRECTORY)
  execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t inputs "tests/${area}_${name}"
                  OUTPUT_VARIABLE inputs RESULT_VARIABLE status)
  string(REPLACE "\n" ";" inputs "${inputs}")
  if(NOT status EQUAL 0 OR NOT "bin/orvanta_cli" IN_LIST inputs)
    message(SEND_ERROR "tests/${source}: runs the program but does not build it first")
    math(EXPR missing "${missing} + 1")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
if(missing GREATER 0)
  message(FATAL_ERROR "program dependency check: ${missing} test(s) may run a program not yet built")
endif()
message(STATUS "program dependency check: ${checked} tests build the program before they run it")
