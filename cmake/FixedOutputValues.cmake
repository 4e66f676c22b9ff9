# Reads data/fixed_output_values.txt, the one list of the voice's fixed
# output-table values, for the parameter-set check and for the generator's
# compiled-in copy. Included both from a project and in script mode.

set(ORVANE2_FIXED_OUTPUT_VALUES_FILE "${CMAKE_CURRENT_LIST_DIR}/../data/fixed_output_values.txt")
get_filename_component(ORVANE2_FIXED_OUTPUT_VALUES_FILE "${ORVANE2_FIXED_OUTPUT_VALUES_FILE}"
                       ABSOLUTE)

# The three tables of an output-table file, in file order.
set(ORVANE2_OUTPUT_TABLES output_bias output_scale output_offset)

# Sets `out` to one entry per value, "file:table number:channel:bits:value",
# bits as eight lower-case hex digits, most significant first. Stops with an
# error naming the line when one cannot be read.
function(orvane2_read_fixed_output_values out)
  set(path "${ORVANE2_FIXED_OUTPUT_VALUES_FILE}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "the list of fixed output values ${path} is missing")
  endif()
  string(REPEAT "[0-9a-fA-F]" 8 hex8)
  set(blank "[ \t]+")
  file(STRINGS "${path}" lines)
  set(entries)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(#.*)?$")
      continue()
    endif()
    if(NOT line MATCHES
       "^([a-z0-9_]+\\.bin)${blank}(output_[a-z]+)${blank}([0-9]+)${blank}0x(${hex8})${blank}([-+.0-9eE]+)[ \t]*$")
      message(FATAL_ERROR "${path}: cannot read the line \"${line}\"")
    endif()
    set(file "${CMAKE_MATCH_1}")
    set(table "${CMAKE_MATCH_2}")
    set(channel "${CMAKE_MATCH_3}")
    string(TOLOWER "${CMAKE_MATCH_4}" bits)
    set(value "${CMAKE_MATCH_5}")
    list(FIND ORVANE2_OUTPUT_TABLES "${table}" table_number)
    if(table_number LESS 0)
      message(FATAL_ERROR "${path}: no output table is called ${table} (line \"${line}\")")
    endif()
    list(APPEND entries "${file}:${table_number}:${channel}:${bits}:${value}")
  endforeach()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()
