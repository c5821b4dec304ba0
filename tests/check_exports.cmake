# Fails unless the shared library exports exactly the five public calls.
# Usage: cmake -DNM=<nm> -DLIB=<shared library> -P check_exports.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${LIB}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>". Every defined entry of the dynamic table is
  # visible to other objects; "A" marks symbol-version names, not symbols.
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(NOT type STREQUAL "A")
      list(APPEND exported "${name}")
    endif()
  endif()
endforeach()
list(SORT exported)

set(expected pmgr_abort pmgr_barrier pmgr_client_init pmgr_exchange_addresses pmgr_finalize)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported symbols: ${exported}\nexpected: ${expected}")
endif()
