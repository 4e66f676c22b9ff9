# Installs the built library into a fresh prefix outside the build tree and
# uses it as another project would: the installed files are exactly the
# library, header, CMake package and pkg-config file; the library carries its
# SONAME and needs nothing from the build tree; tests/consumer builds with
# find_package(orvane2) and runs; examples/host.c builds with the flags of
# orvane2.pc and runs.
#
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DLIBDIR=... -DINCLUDEDIR=...
#       -DVERSION=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=...
#       -P install_test.cmake

string(RANDOM LENGTH 8 suffix)
set(tmp "$ENV{TMPDIR}")
if(NOT IS_DIRECTORY "${tmp}")
  set(tmp "/tmp")
endif()
set(work "${tmp}/orvane2-install-test-${suffix}")
set(prefix "${work}/prefix")
# The installed library is some 250 MB: never leave one behind.
macro(fail)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR ${ARGN})
endmacro()
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    fail("failed (${result}): ${ARGN}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# Exactly these files, the library as its file and two links.
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(expected
  "${INCLUDEDIR}/orvane2/orvane2.h"
  "${LIBDIR}/liborvane2.so"
  "${LIBDIR}/liborvane2.so.${major}"
  "${LIBDIR}/liborvane2.so.${VERSION}"
  "${LIBDIR}/cmake/orvane2/orvane2Config.cmake"
  "${LIBDIR}/cmake/orvane2/orvane2ConfigVersion.cmake"
  "${LIBDIR}/cmake/orvane2/orvane2Targets.cmake"
  "${LIBDIR}/cmake/orvane2/orvane2Targets-CONFIG.cmake"
  "${LIBDIR}/pkgconfig/orvane2.pc")
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
list(TRANSFORM installed REPLACE "orvane2Targets-[a-z]+\\.cmake$" "orvane2Targets-CONFIG.cmake")
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " installed "${installed}")
  string(REPLACE ";" "\n  " expected "${expected}")
  fail("installed:\n  ${installed}\nexpected:\n  ${expected}")
endif()
foreach(link "liborvane2.so" "liborvane2.so.${major}")
  if(NOT IS_SYMLINK "${prefix}/${LIBDIR}/${link}")
    fail("${LIBDIR}/${link} is not a link")
  endif()
endforeach()

# SONAME, and no search path or dependency into the build or source tree.
set(library "${prefix}/${LIBDIR}/liborvane2.so.${VERSION}")
run(readelf -d "${library}")
if(NOT out MATCHES "\\(SONAME\\)[^\n]*\\[liborvane2\\.so\\.${major}\\]")
  fail("no SONAME liborvane2.so.${major} in\n${out}")
endif()
string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*" paths "${out}")
run(ldd "${library}")
string(REPLACE "\n" ";" needed "${out}")
foreach(line IN LISTS paths needed)
  foreach(tree "${BUILD_DIR}" "${SOURCE_DIR}")
    string(FIND "${line}" "${tree}" at)
    if(NOT at EQUAL -1)
      fail("the installed library refers to ${tree}: ${line}")
    endif()
  endforeach()
endforeach()
if(out MATCHES "not found")
  fail("ldd ${library}:\n${out}")
endif()

# find_package(orvane2) from another project; the package found must be this one.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/consumer" -B "${work}/consumer" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
file(STRINGS "${work}/consumer/CMakeCache.txt" found REGEX "^orvane2_DIR:")
if(NOT found STREQUAL "orvane2_DIR:PATH=${prefix}/${LIBDIR}/cmake/orvane2")
  fail("the consumer found another orvane2: ${found}")
endif()
run(${CMAKE_COMMAND} --build "${work}/consumer")
run("${work}/consumer/consumer")
message(STATUS "${out}")

# pkg-config, when the machine has it.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
  run(${PKG_CONFIG} --modversion orvane2)
  string(STRIP "${out}" modversion)
  if(NOT modversion STREQUAL "${VERSION}")
    fail("orvane2.pc gives version ${modversion}, expected ${VERSION}")
  endif()
  run(${PKG_CONFIG} --cflags orvane2)
  separate_arguments(cflags UNIX_COMMAND "${out}")
  run(${PKG_CONFIG} --libs orvane2)
  separate_arguments(libs UNIX_COMMAND "${out}")
  run(${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror ${cflags}
      "${SOURCE_DIR}/examples/host.c" -o "${work}/host" ${libs})
  run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/${LIBDIR}" "${work}/host")
  if(NOT out MATCHES "frame 2:")
    fail("examples/host.c built with orvane2.pc printed:\n${out}")
  endif()
  string(JOIN " " flags ${cflags} ${libs})
  message(STATUS "pkg-config: ${flags}")
else()
  message(STATUS "pkg-config not found: orvane2.pc not checked")
endif()

file(REMOVE_RECURSE "${work}")
