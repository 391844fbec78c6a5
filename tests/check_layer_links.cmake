# Fails unless each layer of the library links exactly the external libraries that its own files
# use: a library's symbols among the undefined ones of the layer's objects, or a library's headers
# among the layer's includes (the toolkit's constants and inline functions leave no symbol behind).
# A layer may reach the layers below it; anything else it links is named, as is anything it uses
# without linking it.
# Run as: cmake -DNM=<nm> -DQV_SOURCE_DIR=<the project's folder> -DOBJECTS_<layer>=<a|b|...>
#         -DLINKS_<layer>=<its LINK_LIBRARIES, |-separated> -P check_layer_links.cmake
include(${QV_SOURCE_DIR}/zm/layers.cmake)

# library @ its link item @ its symbols @ its headers (as included, with their <> or "")
set(libraries
  "libcrypto@OpenSSL::Crypto@^(ASN1|BIO|BN|CRYPTO|d2i|ERR|EVP|i2d|OBJ|OPENSSL|OSSL|PEM|RAND|RSA|X509)_@^<openssl/"
  "libidn@PkgConfig::IDN@^(stringprep|idna|punycode|pr29|tld)_@^<(stringprep|idna|punycode|pr29|tld)\\.h>"
  "libgfshare@PkgConfig::GFSHARE@^gfshare_@^<libgfshare\\.h>"
  "the platform shim@qv_platform@^_ZN2qv8platform@^\"platform/[a-z0-9_]+\\.h\"")

# The first item of `items` that matches `regex`, or nothing.
function(first_match items regex var)
  foreach(item IN LISTS items)
    if(item MATCHES "${regex}")
      set(${var} "${item}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} "" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(layer IN LISTS QV_ZM_LAYERS)
  string(REPLACE "|" ";" objects "${OBJECTS_${layer}}")
  string(REPLACE "|" ";" links "${LINKS_${layer}}")
  if(NOT objects)
    list(APPEND failures "${layer}: no object files given")
    continue()
  endif()
  execute_process(COMMAND ${NM} -u --format=just-symbols ${objects}
                  RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(APPEND failures "${layer}: nm failed: ${err}")
    continue()
  endif()
  string(REPLACE "\n" ";" symbols "${symbols}")
  file(GLOB_RECURSE sources ${QV_SOURCE_DIR}/zm/${layer}/*.h ${QV_SOURCE_DIR}/zm/${layer}/*.cpp)
  set(includes "")
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*" "" header "${line}")
      list(APPEND includes "${header}")
    endforeach()
  endforeach()

  set(known "")
  foreach(row IN LISTS libraries)
    string(REPLACE "@" ";" row "${row}")
    list(GET row 0 name)
    list(GET row 1 item)
    list(GET row 2 symbol_regex)
    list(GET row 3 header_regex)
    list(APPEND known ${item})
    first_match("${symbols}" "${symbol_regex}" symbol)
    first_match("${includes}" "${header_regex}" header)
    set(used "")
    if(symbol)
      set(used "the symbol ${symbol}")
    elseif(header)
      set(used "the header ${header}")
    endif()
    list(FIND links ${item} linked)
    if(used AND linked EQUAL -1)
      list(APPEND failures "${layer}: uses ${name} (${used}) but does not link ${item}")
    elseif(NOT used AND NOT linked EQUAL -1)
      list(APPEND failures "${layer}: links ${item}, of which it uses nothing")
    endif()
  endforeach()
  foreach(item IN LISTS links)
    list(FIND known ${item} listed)
    if(listed EQUAL -1 AND NOT item MATCHES "^zm_")
      list(APPEND failures "${layer}: links ${item}, which is no library this check knows")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "each layer links the external libraries it uses, and no other")
