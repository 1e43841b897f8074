# cmake -DOUT=<file> -P package-run.cmake -- <command...>
# Runs the command and keeps its standard output in OUT; a failing command fails the build and
# leaves no partial file behind.
set(command "")
set(seen FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(seen TRUE)
  endif()
endforeach()
execute_process(COMMAND ${command} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR out STREQUAL "")
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${command}: exit ${rc}, ${out}")
endif()
file(WRITE ${OUT} "${out}")
