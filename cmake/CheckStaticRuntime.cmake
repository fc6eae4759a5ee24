# Run after zedod links in the builds that link the C++ runtime into it
# (src/CMakeLists.txt): fails when the program would load any shared library
# beyond libc, libm and the dynamic loader, or exports a C++ symbol, which a
# module's own copy of the runtime could bind to.
#
#   cmake -DPROGRAM=<file> -DREADELF=<readelf> -DNM=<nm> -P CheckStaticRuntime.cmake
execute_process(COMMAND ${READELF} --dynamic ${PROGRAM} OUTPUT_VARIABLE dynamic
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} --dynamic ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
if(NOT needed)
  message(FATAL_ERROR "${PROGRAM}: no shared library listed; is it dynamically linked?")
endif()
foreach(entry IN LISTS needed)
  if(NOT entry MATCHES "\\[(libc\\.so\\.6|libm\\.so\\.6|ld-linux[-a-z0-9_]*\\.so\\.2)\\]$")
    message(FATAL_ERROR "${PROGRAM} needs a shared library other than libc and libm: ${entry}")
  endif()
endforeach()

execute_process(COMMAND ${NM} --dynamic --defined-only ${PROGRAM} OUTPUT_VARIABLE exported
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} --dynamic ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "[A-Za-z] _Z[^\n]*" cxx "${exported}")
if(cxx)
  list(LENGTH cxx count)
  list(SUBLIST cxx 0 5 first)
  list(JOIN first "\n  " first)
  message(FATAL_ERROR "${PROGRAM} exports ${count} C++ symbols, among them\n  ${first}")
endif()
