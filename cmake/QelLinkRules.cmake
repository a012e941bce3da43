include_guard(GLOBAL)

# qel_forbid_links(<target> <forbidden target>...): fails the configure when
# <target> links any of the forbidden targets, directly or through any
# library it links (its LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES, followed
# to the end). The walk runs once every folder is configured, so targets
# defined after <target> are followed too.
function(qel_forbid_links target)
  # A deferred call expands its arguments when it runs, in the top folder's
  # scope; EVAL puts the values in now.
  list(JOIN ARGN " " forbidden)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL qel_check_forbidden_links ${target} ${forbidden})")
endfunction()

function(qel_check_forbidden_links target)
  set(forbidden ${ARGN})
  set(seen "")
  set(queue ${target})
  set(via_${target} "${target}")
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(real ${current} ALIASED_TARGET)
    if(real)
      set(via_${real} "${via_${current}}")
      list(APPEND queue ${real})
      continue()
    endif()
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${current} ${prop})
      if(NOT libs)
        continue()
      endif()
      foreach(lib IN LISTS libs)
        # A static library's private links are kept as $<LINK_ONLY:name>.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
        if(lib IN_LIST forbidden)
          message(FATAL_ERROR "${target} must not link ${lib} (${via_${current}} -> ${lib})")
        endif()
        if(NOT DEFINED via_${lib})
          set(via_${lib} "${via_${current}} -> ${lib}")
        endif()
        list(APPEND queue ${lib})
      endforeach()
    endforeach()
  endwhile()
endfunction()
