# Runs sim65 on WAIT call images and a baseline and checks that each call
# takes (26 + 27 A + 5 A^2) / 2 cycles.
#   -DSIM65=<sim65> -DBASELINE=<image> -DCASES=<A>:<image>,...

function(cycles_of image out)
  execute_process(COMMAND "${SIM65}" -c "${image}"
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "sim65 ${image} failed (${result}): ${output}${errors}")
  endif()
  if(NOT "${output}${errors}" MATCHES "([0-9]+) cycles")
    message(FATAL_ERROR "no cycle count from sim65 ${image}: ${output}${errors}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

cycles_of("${BASELINE}" baseline)
string(REPLACE "," ";" cases "${CASES}")
foreach(case IN LISTS cases)
  string(REPLACE ":" ";" parts "${case}")
  list(GET parts 0 a)
  list(GET parts 1 image)
  cycles_of("${image}" total)
  math(EXPR took "${total} - ${baseline}")
  math(EXPR expected "(26 + 27 * ${a} + 5 * ${a} * ${a}) / 2")
  if(NOT took EQUAL expected)
    message(FATAL_ERROR "WAIT with A = ${a} took ${took} cycles, expected ${expected}")
  endif()
  message(STATUS "WAIT with A = ${a}: ${took} cycles")
endforeach()
