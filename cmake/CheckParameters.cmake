# Stops the build when a file of a parameter set is missing, has the wrong
# size, or changes one of the voice's fixed values (CNN1's output tables,
# CNN2's fixed output-table rows; data/fixed_output_values.txt). Run as:
#   cmake -DDIR=<dir> [-DSTAMP=<file>] -P CheckParameters.cmake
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

# The voice's fixed values, from the list that the generator and the tests
# read as well. An output-table file holds three tables of K floats.
include(${CMAKE_CURRENT_LIST_DIR}/FixedOutputValues.cmake)
orvane2_read_fixed_output_values(fixed_values)

# Reverses the four bytes of eight hex digits: the bits as usually written
# (most significant byte first) to the order file(READ HEX) shows, and back.
function(swap_float_bytes hex out)
  string(SUBSTRING "${hex}" 0 2 b0)
  string(SUBSTRING "${hex}" 2 2 b1)
  string(SUBSTRING "${hex}" 4 2 b2)
  string(SUBSTRING "${hex}" 6 2 b3)
  set(${out} "${b3}${b2}${b1}${b0}" PARENT_SCOPE)
endfunction()

# Of the values that differ, the first in the file is named, whatever the
# order of the list.
function(check_fixed_values name bytes)
  set(path "${DIR}/${name}")
  math(EXPR channels "${bytes} / 12")
  file(READ "${path}" content HEX)
  string(TOLOWER "${content}" content)
  set(first_index -1)
  foreach(entry IN LISTS ARGN)
    string(REPLACE ":" ";" fields "${entry}")
    list(GET fields 1 table_number)
    list(GET fields 2 channel)
    list(GET fields 3 bits)
    list(GET fields 4 value)
    if(NOT channel LESS channels)
      message(FATAL_ERROR "${ORVANE2_FIXED_OUTPUT_VALUES_FILE}: ${name} has no channel ${channel}")
    endif()
    math(EXPR index "${table_number} * ${channels} + ${channel}")
    math(EXPR at "${index} * 8")
    string(SUBSTRING "${content}" ${at} 8 found)
    swap_float_bytes(${bits} expected)
    if(NOT found STREQUAL expected AND (first_index LESS 0 OR index LESS first_index))
      set(first_index ${index})
      list(GET ORVANE2_OUTPUT_TABLES ${table_number} table)
      swap_float_bytes(${found} found_bits)
      set(first_message "float ${index} (${table}[${channel}]) has the bits 0x${found_bits}; \
expected ${value} (0x${bits}), a fixed value of the voice")
    endif()
  endforeach()
  if(first_index GREATER_EQUAL 0)
    message(FATAL_ERROR "parameter file ${path}: ${first_message}")
  endif()
endfunction()

foreach(size IN LISTS expected_sizes)
  string(REPLACE "=" ";" pair "${size}")
  list(GET pair 0 name)
  list(GET pair 1 bytes)
  set(entries)
  foreach(entry IN LISTS fixed_values)
    if(entry MATCHES "^([^:]+):" AND CMAKE_MATCH_1 STREQUAL name)
      list(APPEND entries "${entry}")
    endif()
  endforeach()
  if(entries)
    check_fixed_values(${name} ${bytes} ${entries})
    list(REMOVE_ITEM fixed_values ${entries})
  endif()
endforeach()
# Every value of the list belongs to a file checked above.
if(fixed_values)
  list(GET fixed_values 0 entry)
  string(REGEX REPLACE ":.*" "" name "${entry}")
  message(FATAL_ERROR "${ORVANE2_FIXED_OUTPUT_VALUES_FILE}: ${name} is no file of a parameter set")
endif()

if(STAMP)
  file(WRITE "${STAMP}" "ok\n")
endif()
