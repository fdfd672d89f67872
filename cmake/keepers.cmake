# The registration of the time keepers: each keeper's folder makes one qv_add_keeper call, and
# everything else the build knows about a keeper is read from the registrations: the version script
# and the export test, the plug-in tests' folder, qvtk's test of the keeper, the allocation sweeps,
# the fuzz targets' check, the manuals and their check, the 32-bit time check, and the keeper list
# that the build writes for the package tests (keepers.list). The VM stage takes the packages.

# The Debian architecture of this build: the ARM build is armel, the native one amd64.
if(QV_TARGET_ARM)
  set(QV_DEB_ARCH armel)
else()
  set(QV_DEB_ARCH amd64)
endif()

# qv_debian_architecture(PACKAGE OUT): OUT is the Architecture field of the stanza of PACKAGE in
# debian/control, or empty when there is no such stanza.
function(qv_debian_architecture package out)
  set(control ${CMAKE_SOURCE_DIR}/debian/control)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${control})
  file(READ ${control} text)
  string(REGEX REPLACE "([.+])" "\\\\\\1" name "${package}")
  # A stanza runs from its Package line to the next empty line.
  string(REGEX MATCH "\nPackage: ${name}\n([^\n]+\n)*" stanza "\n${text}\n")
  set(architecture)
  if(stanza MATCHES "\nArchitecture: ([^\n]*)\n")
    set(architecture ${CMAKE_MATCH_1})
  endif()
  set(${out} "${architecture}" PARENT_SCOPE)
endfunction()

# qv_add_keeper(NAME
#   SOURCES src...              the keeper's sources, in its folder;
#   OPTIONAL_EXPORTS fn...      the functions of qvkrmtk_exports.h's list beyond the required ones
#                               that it exports, hook setters included: it exports exactly these and
#                               the required ones;
#   [EXAMPLE_CONFIG text]       a configuration for qvkrmtk_initializeWithPluginConfig that works on
#                               the tests' fakes (the fake PTP hardware clock's interface is
#                               "qvfake0"); without one the tests initialise with qvkrmtk_initialize;
#   [EXAMPLE_FILE path text]    a file it reads, named relative to the service's qv-kronel folder in
#                               the new layout ("timereferences/EtherCAT.json"), with a valid text:
#                               the allocation sweeps give it one;
#   PACKAGE name                its Debian package, which needs a stanza in debian/control; the name
#                               without "qv-kronel-" is the install component (debian/rules);
#   ARCHITECTURES any|arch...   the Debian architectures it is built for, the stanza's Architecture)
# builds libNAME.so from the sources with the core, exporting exactly those functions (version
# script, hidden everything else, references bound inside), installed into the time keepers
# directory as part of the component. On another architecture it only checks the registration.
# Neither text may hold a ";".
function(qv_add_keeper name)
  cmake_parse_arguments(KEEPER "" "EXAMPLE_CONFIG;PACKAGE" "SOURCES;OPTIONAL_EXPORTS;EXAMPLE_FILE;ARCHITECTURES"
                        ${ARGN})
  set(where "qv_add_keeper(${name})")
  if(KEEPER_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${where}: unknown arguments ${KEEPER_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT name MATCHES "^[a-z][a-z0-9]*$")
    message(FATAL_ERROR "${where}: a keeper's name is lower-case letters and digits")
  endif()
  foreach(needed SOURCES PACKAGE ARCHITECTURES)
    if(NOT KEEPER_${needed})
      message(FATAL_ERROR "${where}: ${needed} is missing")
    endif()
  endforeach()
  if(DEFINED KEEPER_EXAMPLE_FILE)
    list(LENGTH KEEPER_EXAMPLE_FILE file_words)
    if(NOT file_words EQUAL 2)
      message(FATAL_ERROR "${where}: EXAMPLE_FILE takes a path and a text")
    endif()
  endif()

  # The package: a stanza in debian/control whose architectures are the keeper's.
  qv_debian_architecture(${KEEPER_PACKAGE} stanza_architecture)
  if(NOT stanza_architecture)
    message(FATAL_ERROR "${where}: debian/control has no stanza \"Package: ${KEEPER_PACKAGE}\"; "
                        "without one the keeper would be in no package")
  endif()
  string(REPLACE " " ";" stanza_architectures "${stanza_architecture}")
  list(SORT stanza_architectures)
  set(architectures ${KEEPER_ARCHITECTURES})
  list(SORT architectures)
  if(NOT architectures STREQUAL stanza_architectures)
    message(FATAL_ERROR "${where}: ARCHITECTURES ${KEEPER_ARCHITECTURES}, but the stanza of "
                        "${KEEPER_PACKAGE} in debian/control says Architecture: ${stanza_architecture}")
  endif()
  string(REGEX REPLACE "^qv-kronel-" "" component ${KEEPER_PACKAGE})

  # The exports: the required functions and the optional ones named, in the interface's order.
  set(exports)
  foreach(function IN LISTS QV_KEEPER_INTERFACE)
    if(function IN_LIST QV_KEEPER_REQUIRED OR function IN_LIST KEEPER_OPTIONAL_EXPORTS)
      list(APPEND exports ${function})
    endif()
  endforeach()
  foreach(function IN LISTS KEEPER_OPTIONAL_EXPORTS)
    if(NOT function IN_LIST QV_KEEPER_INTERFACE)
      message(FATAL_ERROR "${where}: ${function} is no function of qvkrmtk_exports.h's list")
    elseif(function IN_LIST QV_KEEPER_REQUIRED)
      message(FATAL_ERROR "${where}: ${function} is required of every keeper, not optional")
    endif()
  endforeach()
  if(DEFINED KEEPER_EXAMPLE_CONFIG AND NOT qvkrmtk_initializeWithPluginConfig IN_LIST exports)
    message(FATAL_ERROR "${where}: an EXAMPLE_CONFIG needs qvkrmtk_initializeWithPluginConfig among the exports")
  endif()

  if(NOT KEEPER_ARCHITECTURES STREQUAL "any" AND NOT QV_DEB_ARCH IN_LIST KEEPER_ARCHITECTURES)
    return()
  endif()

  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  list(JOIN exports ";\n    " listed)
  # Written only when its text changes: a new time stamp at every configure would relink the keeper.
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global:\n    ${listed};\n  local:\n    *;\n};\n")
  add_library(${name} SHARED ${KEEPER_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/plugins/include ${CMAKE_SOURCE_DIR}/plugins/common)
  target_link_libraries(${name} PRIVATE qvcore qvboost_dynamic)
  target_link_options(${name} PRIVATE -Wl,--version-script=${script} -Wl,-Bsymbolic)
  # clang's sanitizer runtimes live in the executable that loads the plug-in (the fuzz build).
  if(NOT QV_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${script})
  install(TARGETS ${name} LIBRARY DESTINATION ${QV_INSTALL_TIMEKEEPERDIR} COMPONENT ${component})

  set_property(GLOBAL APPEND PROPERTY QV_KEEPERS ${name})
  set_property(GLOBAL PROPERTY QV_KEEPER_${name}_EXPORTS ${exports})
  set_property(GLOBAL PROPERTY QV_KEEPER_${name}_PACKAGE ${KEEPER_PACKAGE})
  set_property(GLOBAL PROPERTY QV_KEEPER_${name}_COMPONENT ${component})
  set_property(GLOBAL PROPERTY QV_KEEPER_${name}_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(DEFINED KEEPER_EXAMPLE_CONFIG)
    set_property(GLOBAL PROPERTY QV_KEEPER_${name}_EXAMPLE_CONFIG "${KEEPER_EXAMPLE_CONFIG}")
  endif()
  if(DEFINED KEEPER_EXAMPLE_FILE)
    set_property(GLOBAL PROPERTY QV_KEEPER_${name}_EXAMPLE_FILE "${KEEPER_EXAMPLE_FILE}")
  endif()
endfunction()

# qv_keepers(OUT): the keepers registered for this build, in registration order.
function(qv_keepers out)
  get_property(keepers GLOBAL PROPERTY QV_KEEPERS)
  set(${out} ${keepers} PARENT_SCOPE)
endfunction()

# qv_keeper_get(KEEPER WHAT OUT): one item of a registration: EXPORTS, PACKAGE, COMPONENT,
# SOURCE_DIR, EXAMPLE_CONFIG or EXAMPLE_FILE (path and text); the last two may be empty.
function(qv_keeper_get keeper what out)
  get_property(keepers GLOBAL PROPERTY QV_KEEPERS)
  if(NOT keeper IN_LIST keepers)
    message(FATAL_ERROR "qv_keeper_get: no keeper ${keeper} is registered for this build")
  endif()
  get_property(value GLOBAL PROPERTY QV_KEEPER_${keeper}_${what})
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# qv_write_kit_lists(): at the end of the configure, the lists the package tests read from the
# build: keepers.list ("NAME PACKAGE" a line) and components.list (every install component).
function(qv_write_kit_lists)
  qv_keepers(keepers)
  set(text "")
  foreach(keeper IN LISTS keepers)
    qv_keeper_get(${keeper} PACKAGE package)
    string(APPEND text "${keeper} ${package}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/keepers.list CONTENT "${text}")
  get_cmake_property(components COMPONENTS)
  list(SORT components)
  list(JOIN components "\n" text)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/components.list CONTENT "${text}\n")
endfunction()
