# Stops the build when a file of a parameter set is missing, has the wrong
# size, or changes one of the voice's fixed values (CNN1's output tables,
# CNN2's fixed output-table rows). Run as:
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

# Fixed values, in file order: "float index:little-endian bytes in hex:value:role".
# Each output table holds K floats (bias, then scale, then offset); CNN1's are
# all fixed (its channels without an offset hold 0), CNN2's only in the
# channels below.
set(cnn1_fixed
  "0:edf5943e:0.29093876:output_bias[0]"
  "1:9900133f:0.57422787:output_bias[1]"
  "2:1a37a6bf:-1.2985566:output_bias[2]"
  "3:34cc09bf:-0.53827214:output_bias[3]"
  "4:3bad43be:-0.19109051:output_bias[4]"
  "5:91e1cb3e:0.3982053:output_bias[5]"
  "6:6e354140:3.018886:output_scale[0]"
  "7:bc9c823f:1.0204082:output_scale[1]"
  "8:ac0f9943:306.12244:output_scale[2]"
  "9:1bd44c41:12.801784:output_scale[3]"
  "10:bc9c823f:1.0204082:output_scale[4]"
  "11:a6061b41:9.689123:output_scale[5]"
  "12:443cecbf:-1.8455892:output_offset[0]"
  "13:00000000:0:output_offset[1]"
  "14:00000000:0:output_offset[2]"
  "15:2e991040:2.2593493:output_offset[3]"
  "16:00000000:0:output_offset[4]"
  "17:845913c0:-2.3023386:output_offset[5]")
set(cnn2_fixed
  "0:333baa3d:0.083120726:output_bias[0]"
  "1:8585953c:0.018252144:output_bias[1]"
  "48:38a4a1bb:-0.0049329065:output_bias[48]"
  "49:5b5f24be:-0.16052:output_bias[49]"
  "59:48eb96bd:-0.07369095:output_bias[59]"
  "60:ffe652bd:-0.051489826:output_bias[60]"
  "67:d9e652bd:-0.051489685:output_bias[67]"
  "68:72e752bd:-0.051490255:output_bias[68]"
  "69:d3e652bd:-0.051489662:output_bias[69]"
  "70:82e752bd:-0.051490314:output_bias[70]"
  "71:d1d5b240:5.5886006:output_scale[0]"
  "72:52d57f40:3.997395:output_scale[1]"
  "119:fc461f3f:0.6221769:output_scale[48]"
  "120:2d30823f:1.0170952:output_scale[49]"
  "130:d101803f:1.0000554:output_scale[59]"
  "131:a3f0cf3c:0.0253833:output_scale[60]"
  "138:a3f04f3e:0.2030664:output_scale[67]"
  "139:a3f04f3e:0.2030664:output_scale[68]"
  "140:a3f04f3e:0.2030664:output_scale[69]"
  "141:a3f04f3e:0.2030664:output_scale[70]"
  "142:463bbabf:-1.4549339:output_offset[0]"
  "143:0a810ac0:-2.164126:output_offset[1]"
  "190:e0ad9fbe:-0.31187344:output_offset[48]"
  "191:d9dd113b:0.0022257476:output_offset[49]"
  "201:e20f1f38:0.000037923346:output_offset[59]"
  "202:484acf38:0.00009884365:output_offset[60]"
  "209:484a4f3a:0.0007907492:output_offset[67]"
  "210:484a4f3a:0.0007907492:output_offset[68]"
  "211:484a4f3a:0.0007907492:output_offset[69]"
  "212:484a4f3a:0.0007907492:output_offset[70]")

# The float's bits as usually written (most significant byte first).
function(float_bits little_endian out)
  string(SUBSTRING "${little_endian}" 0 2 b0)
  string(SUBSTRING "${little_endian}" 2 2 b1)
  string(SUBSTRING "${little_endian}" 4 2 b2)
  string(SUBSTRING "${little_endian}" 6 2 b3)
  set(${out} "0x${b3}${b2}${b1}${b0}" PARENT_SCOPE)
endfunction()

function(check_fixed_values name)
  set(path "${DIR}/${name}")
  file(READ "${path}" content HEX)
  string(TOLOWER "${content}" content)
  foreach(entry IN LISTS ARGN)
    string(REPLACE ":" ";" fields "${entry}")
    list(GET fields 0 index)
    list(GET fields 1 expected)
    list(GET fields 2 value)
    list(GET fields 3 role)
    math(EXPR at "${index} * 8")
    string(SUBSTRING "${content}" ${at} 8 found)
    if(NOT found STREQUAL expected)
      float_bits(${found} found_bits)
      float_bits(${expected} expected_bits)
      message(FATAL_ERROR "parameter file ${path}: float ${index} (${role}) has the bits "
                          "${found_bits}; expected ${value} (${expected_bits}), a fixed value "
                          "of the voice")
    endif()
  endforeach()
endfunction()

check_fixed_values(cnn1_output.bin ${cnn1_fixed})
check_fixed_values(cnn2_output.bin ${cnn2_fixed})

if(STAMP)
  file(WRITE "${STAMP}" "ok\n")
endif()
