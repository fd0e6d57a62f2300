# Fails when the shared object MODULE leaves a symbol of the C++ namespace NAMESPACE undefined.
#   cmake -DNM=<nm> -DMODULE=<file> -DNAMESPACE=<name> -P check_defined_symbols.cmake
execute_process(COMMAND "${NM}" -D -C --undefined-only "${MODULE}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]*[ :<]${NAMESPACE}::[^\n]*" missing "${symbols}")
if(missing)
  list(JOIN missing "\n" missing)
  message(FATAL_ERROR "${MODULE} leaves ${NAMESPACE} symbols undefined (a library missing from "
    "its link?):\n${missing}")
endif()
