# Fails when a file includes a header that its place in the tree may not reach. From the bottom:
# the platform shim (platform/*.h), the library's layers (zm/, in the order of zm/layers.cmake),
# the certificate stores (certstore/, which read certificates with the der layer's header
# reader), the services, the components (components/NAME) and the host.
#   - the shim includes only itself;
#   - a layer of the library includes the shim, itself and the layers below it;
#   - zm/zm.h and every exported half (*_abi.h) include only exported halves and zm/core/api.h:
#     the exported interface carries no internal helper;
#   - the stores include the shim, themselves and the library's layers up to der;
#   - the services include the shim and themselves; the host, the shim and the services;
#   - a component includes the shim, the stores, the services, zm/zm.h and any layer's headers,
#     and itself: nothing of another component or of the host;
#   - a component's headers are included by that component and its tests (tests/NAME and
#     tests/NAME_*) alone.
# Run as: cmake -DQV_SOURCE_DIR=<the project's folder> -P check_layers.cmake
if(NOT IS_DIRECTORY "${QV_SOURCE_DIR}")
  message(FATAL_ERROR "QV_SOURCE_DIR names no folder: '${QV_SOURCE_DIR}'")
endif()
include(${QV_SOURCE_DIR}/zm/layers.cmake)

set(failures "")
set(checked 0)
set(include_regex "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")

# The headers that a file includes with quotes, as written.
function(includes_of file var)
  file(STRINGS ${file} lines REGEX "${include_regex}")
  set(headers "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${include_regex}" found "${line}")
    list(APPEND headers "${CMAKE_MATCH_1}")
  endforeach()
  set(${var} ${headers} PARENT_SCOPE)
endfunction()

# Every header that each file of `files` includes must match `allowed`; `what` says which rule.
function(check_includes files allowed what)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH name ${QV_SOURCE_DIR} ${file})
    includes_of(${file} headers)
    foreach(header IN LISTS headers)
      if(NOT header MATCHES "${allowed}")
        list(APPEND failures "${name}: ${header} (${what})")
      endif()
    endforeach()
    math(EXPR checked "${checked} + 1")
  endforeach()
  set(failures ${failures} PARENT_SCOPE)
  set(checked ${checked} PARENT_SCOPE)
endfunction()

function(sources_of var)
  set(found "")
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE more ${QV_SOURCE_DIR}/${dir}/*.h ${QV_SOURCE_DIR}/${dir}/*.cpp ${QV_SOURCE_DIR}/${dir}/*.c)
    list(APPEND found ${more})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

set(shim "platform/[a-z0-9_]+\\.h")
set(store "certstore/[a-z0-9_]+\\.h")

file(GLOB shim_files ${QV_SOURCE_DIR}/platform/*.h ${QV_SOURCE_DIR}/platform/*.cpp)
check_includes("${shim_files}" "^${shim}$" "the platform shim includes only itself")

# The library's layers.
set(layers_so_far "")
foreach(layer IN LISTS QV_ZM_LAYERS)
  list(APPEND layers_so_far ${layer})
  list(JOIN layers_so_far "|" reachable)
  sources_of(layer_files zm/${layer})
  check_includes("${layer_files}" "^(${shim}|zm/(${reachable})/[a-z0-9_]+\\.h)$"
                 "a layer includes the shim, itself and the layers below it")
  if(layer STREQUAL "der")
    set(up_to_der "${reachable}")
  endif()
endforeach()
list(JOIN QV_ZM_LAYERS "|" any_layer)
file(GLOB_RECURSE exported ${QV_SOURCE_DIR}/zm/*_abi.h)
list(APPEND exported ${QV_SOURCE_DIR}/zm/zm.h)
check_includes("${exported}"
               "^zm/(core/api\\.h|(${any_layer})/[a-z0-9_]+_abi\\.h)$"
               "the exported interface includes only exported headers")

sources_of(store_files certstore)
check_includes("${store_files}" "^(${shim}|${store}|zm/(${up_to_der})/[a-z0-9_]+\\.h)$"
               "the stores include the shim, themselves and the layers up to der")
sources_of(services_files services)
check_includes("${services_files}" "^(${shim}|services/[a-z0-9_]+\\.h)$"
               "the services include the shim and themselves")
sources_of(host_files host)
check_includes("${host_files}" "^(${shim}|services/[a-z0-9_]+\\.h)$"
               "the host includes the shim and the services")

file(GLOB component_dirs LIST_DIRECTORIES true ${QV_SOURCE_DIR}/components/*)
set(components "")
foreach(dir IN LISTS component_dirs)
  if(IS_DIRECTORY ${dir})
    get_filename_component(component ${dir} NAME)
    list(APPEND components ${component})
    sources_of(component_files components/${component})
    check_includes("${component_files}"
                   "^(${shim}|${store}|services/[a-z0-9_]+\\.h|zm/zm\\.h|zm/(${any_layer})/[a-z0-9_]+\\.h|components/${component}/[a-z0-9_]+\\.h)$"
                   "a component includes the layers below it and itself")
  endif()
endforeach()

# A component's headers, from anywhere in the tree.
sources_of(all_files platform zm certstore services components host tests bench)
foreach(file IN LISTS all_files)
  file(RELATIVE_PATH name ${QV_SOURCE_DIR} ${file})
  includes_of(${file} headers)
  foreach(header IN LISTS headers)
    if(header MATCHES "^components/([a-z0-9_]+)/")
      set(owner ${CMAKE_MATCH_1})
      if(NOT name MATCHES "^(components/${owner}|tests/${owner}|tests/${owner}_[a-z0-9_]+)/")
        list(APPEND failures "${name}: ${header} (only components/${owner} and its tests include its headers)")
      endif()
    endif()
  endforeach()
endforeach()

if(failures)
  list(REMOVE_DUPLICATES failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "includes that reach past their place in the tree:\n${text}")
endif()
list(LENGTH components component_count)
if(checked EQUAL 0 OR component_count EQUAL 0)
  message(FATAL_ERROR "no file was checked under ${QV_SOURCE_DIR}")
endif()
message(STATUS "${checked} files checked: each includes only what its place in the tree may reach")
