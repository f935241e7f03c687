# The areas of the program and the one direction of their links.
#
# Every area is declared through kelvaro_add_area, in link order: an area may link only areas declared before it.
# The declarations are recorded as they come; at the end of configuring, kelvaro_check_area_order looks at every
# area's links (those of kelvaro_add_area and any target_link_libraries after it, PUBLIC, PRIVATE or INTERFACE) and
# fails the configure naming both areas when one links an area declared after it. Libraries not declared as areas
# (the executables' entry libraries, test support) are not part of the order.

# kelvaro_add_area(NAME SOURCES... [LINKS ...]) declares one area library (kelvaro_NAME).
function(kelvaro_add_area name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_library(kelvaro_${name} STATIC ${A_SOURCES})
  target_link_libraries(kelvaro_${name} PUBLIC kelvaro_options ${A_LINKS})
  target_compile_options(kelvaro_${name} PRIVATE ${KELVARO_LTO_COMPILE_OPTIONS})
  if(KELVARO_UNITY)
    set_target_properties(kelvaro_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELVARO_UNITY_BATCH_SIZE})
  endif()
  set_property(GLOBAL APPEND PROPERTY KELVARO_AREAS kelvaro_${name})
endfunction()

function(kelvaro_check_area_order)
  get_property(_areas GLOBAL PROPERTY KELVARO_AREAS)
  foreach(_area IN LISTS _areas)
    list(FIND _areas "${_area}" _own)
    set(_links "")
    foreach(_prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(_libs "${_area}" ${_prop})
      if(NOT _libs)
        continue()
      endif()
      foreach(_lib IN LISTS _libs)
        # A PRIVATE link of a static library shows in its interface as $<LINK_ONLY:target>.
        if(_lib MATCHES "^\\$<LINK_ONLY:(.+)>$")
          set(_lib "${CMAKE_MATCH_1}")
        endif()
        list(APPEND _links "${_lib}")
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES _links)
    foreach(_lib IN LISTS _links)
      list(FIND _areas "${_lib}" _at)
      if(_at GREATER _own)
        message(SEND_ERROR
                "Area ${_area} links area ${_lib}, which is declared after it: an area links only areas declared "
                "before it (the order of add_subdirectory in the root CMakeLists.txt)")
      endif()
    endforeach()
  endforeach()
endfunction()

# Runs once the top-level directory is done, when every area and every link of it exists.
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL kelvaro_check_area_order)
