# The keeper interface's function list, read from its one definition, QVKRMTK_EXPORT_LIST in
# plugins/include/qvkrmtk_exports.h (one X(name, member, type, required) entry a line).
# Sets, in the including scope:
#   QV_KEEPER_INTERFACE  every function, in the interface's order;
#   QV_KEEPER_REQUIRED   the functions every keeper exports, same order.
# Which of the others a keeper exports, its registration says (qv_add_keeper, cmake/keepers.cmake).
function(qv_read_keeper_interface)
  set(header ${CMAKE_SOURCE_DIR}/plugins/include/qvkrmtk_exports.h)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  # Read whole, not by lines: a line's closing backslash would escape the list's separator.
  file(READ ${header} text)
  string(REGEX MATCHALL "\n +X\\([^\n]*\\)" entries "${text}")
  string(REGEX MATCHALL "\n +X\\(" starts "${text}")
  list(LENGTH entries count)
  list(LENGTH starts start_count)
  if(NOT count EQUAL start_count)
    message(FATAL_ERROR "${header}: an entry of QVKRMTK_EXPORT_LIST spans more than one line")
  endif()
  set(all)
  set(required)
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^\n +X\\(([A-Za-z_0-9]+), [A-Za-z_0-9]+, [A-Za-z_0-9]+, (true|false)\\)$")
      message(FATAL_ERROR "${header}: cannot read the interface entry \"${entry}\"")
    endif()
    list(APPEND all ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_2 STREQUAL "true")
      list(APPEND required ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT all)
    message(FATAL_ERROR "${header}: no entry of QVKRMTK_EXPORT_LIST found")
  endif()
  set(QV_KEEPER_INTERFACE ${all} PARENT_SCOPE)
  set(QV_KEEPER_REQUIRED ${required} PARENT_SCOPE)
endfunction()
qv_read_keeper_interface()
