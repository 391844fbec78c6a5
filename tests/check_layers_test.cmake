# The include check (check_layers.cmake) over small trees of its own: each case adds one file with
# one include to a tree that passes, and the check must pass it or name that file and header.
# Run as: cmake -DQV_SOURCE_DIR=<the project's folder> -DWORK_DIR=<a scratch folder> -P check_layers_test.cmake

# name | file added | header it includes | pass, or fail
set(cases
  "a component reaches a layer's header|components/verify/trust.cpp|zm/x509/certificate.h|pass"
  "a component includes the exported header|components/sign/entry.cpp|zm/zm.h|pass"
  "a component includes the stores|components/sign/enumerate.cpp|certstore/certstore.h|pass"
  "the stores read with the der layer|certstore/cert_facts.cpp|zm/der/der_node.h|pass"
  "a component's second test folder|tests/sign_calls/calls_test.cpp|components/sign/sign.h|pass"
  "a layer includes the one above it|zm/der/der_parser.cpp|zm/x509/name.h|fail"
  "a layer includes the exported header|zm/keys/hash.cpp|zm/zm.h|fail"
  "a layer includes the services|zm/core/status.cpp|services/api.h|fail"
  "an exported half includes an internal header|zm/der/der_node_abi.h|zm/core/owner.h|fail"
  "the shim includes the library|platform/mutex.cpp|zm/core/status.h|fail"
  "the shim includes the stores|platform/library.cpp|certstore/certstore.h|fail"
  "the stores include the x509 layer|certstore/cert_store.cpp|zm/x509/certificate.h|fail"
  "a layer includes the stores|zm/der/der_parser.cpp|certstore/certstore.h|fail"
  "the services include the library|services/codec.cpp|zm/core/status.h|fail"
  "a component includes another one|components/verify/trust.cpp|components/sign/sign.h|fail"
  "a component includes the host|components/sign/entry.cpp|host/main.h|fail"
  "another component's tests|tests/verify/entry_test.cpp|components/sign/sign.h|fail"
  "a benchmark includes a component|bench/bench_sign.cpp|components/sign/sign.h|fail")

# A tree that passes: the layer order, and a header in each place the cases name.
function(make_tree tree)
  file(REMOVE_RECURSE ${tree})
  file(COPY ${QV_SOURCE_DIR}/zm/layers.cmake DESTINATION ${tree}/zm)
  foreach(header IN ITEMS platform/mutex.h certstore/certstore.h zm/core/status.h zm/der/der_node.h
                          zm/x509/name.h services/api.h components/sign/sign.h components/verify/verify.h)
    file(WRITE ${tree}/${header} "#pragma once\n")
  endforeach()
  file(WRITE ${tree}/zm/zm.h "#pragma once\n#include \"zm/core/api.h\"\n")
endfunction()

set(failed "")
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 file)
  list(GET row 2 header)
  list(GET row 3 expected)
  set(tree ${WORK_DIR}/tree)
  make_tree(${tree})
  file(WRITE ${tree}/${file} "// ${name}\n#include <cstddef>\n#include \"${header}\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DQV_SOURCE_DIR=${tree} -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "${file}: ${header} (" named)
  if(expected STREQUAL "pass" AND NOT status EQUAL 0)
    list(APPEND failed "${name}: refused\n${err}")
  elseif(expected STREQUAL "fail" AND (status EQUAL 0 OR named EQUAL -1))
    list(APPEND failed "${name}: not refused as ${file}: ${header}\n${out}${err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR}/tree)
if(failed)
  list(JOIN failed "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH cases count)
message(STATUS "${count} cases")
