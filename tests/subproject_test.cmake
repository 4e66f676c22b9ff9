# Configures tests/subproject, which adds this source tree with
# add_subdirectory, and checks what the orvane2 target gives such a project:
# its include directory (enough to compile examples/host.c), outputs in its
# own binary directory rather than the parent's, no tests or benchmark, and
# nothing to install.
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=...
#       -DCXX_COMPILER=... -P subproject_test.cmake

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}${err}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/subproject" -B "${build}" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DORVANE2_SOURCE_DIR=${SOURCE_DIR}")

file(STRINGS "${build}/orvane2_facts.txt" facts)
set(library_dir "")
set(include_dirs "")
foreach(fact IN LISTS facts)
  if(fact MATCHES "^library_dir=(.*)$")
    set(library_dir "${CMAKE_MATCH_1}")
  elseif(fact MATCHES "^include_dirs=(.*)$")
    set(include_dirs "${CMAKE_MATCH_1}")
  elseif(fact MATCHES "^extra_target=(.*)$")
    message(FATAL_ERROR "a parent project gets ${CMAKE_MATCH_1} without asking")
  endif()
endforeach()
if(NOT library_dir STREQUAL "${build}/orvane2")
  message(FATAL_ERROR "liborvane2 is built in ${library_dir}, not in ${build}/orvane2")
endif()
if(NOT include_dirs STREQUAL "${SOURCE_DIR}/include")
  message(FATAL_ERROR "orvane2::orvane2 gives the include directories \"${include_dirs}\"")
endif()

run(${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror -I${include_dirs}
    -c "${SOURCE_DIR}/examples/host.c" -o "${WORK_DIR}/host.o")

run(${CMAKE_COMMAND} --install "${build}" --prefix "${WORK_DIR}/prefix")
if(EXISTS "${WORK_DIR}/prefix")
  file(GLOB_RECURSE installed "${WORK_DIR}/prefix/*")
  if(installed)
    message(FATAL_ERROR "a parent project's install gets, without asking: ${installed}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
