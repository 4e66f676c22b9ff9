# Stops the build when a file of a parameter set is missing or has the wrong
# size. Run as: cmake -DDIR=<dir> [-DSTAMP=<file>] -P CheckParameters.cmake
set(expected_sizes
  "ffnn.bin=47009792"
  "cnn1.bin=28131840"
  "cnn2.bin=179557376"
  "cnn1_output.bin=72"
  "cnn2_output.bin=852")
foreach(entry IN LISTS expected_sizes)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 expected)
  set(path "${DIR}/${name}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "parameter file ${path} is missing (expected ${expected} bytes)")
  endif()
  file(SIZE "${path}" found)
  if(NOT found EQUAL expected)
    message(FATAL_ERROR "parameter file ${path} has ${found} bytes; expected ${expected} bytes")
  endif()
endforeach()
if(STAMP)
  file(WRITE "${STAMP}" "ok\n")
endif()
