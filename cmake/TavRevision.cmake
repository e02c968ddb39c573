# TAV_REVISION: TAV_PACKAGE_REVISION when it is set, else the number of commits of the
# source tree (0 outside a git tree). The configuration is made again when the tree's HEAD
# moves, so that a build of another commit has another revision.
if(NOT TAV_PACKAGE_REVISION STREQUAL "")
  set(TAV_REVISION ${TAV_PACKAGE_REVISION})
  return()
endif()
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-list --count HEAD
  OUTPUT_VARIABLE TAV_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR NOT TAV_REVISION MATCHES "^[0-9]+$")
  set(TAV_REVISION 0)
endif()
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-parse --absolute-git-dir
  OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
if(git_result EQUAL 0)
  foreach(moved ${git_dir}/logs/HEAD ${git_dir}/HEAD)
    if(EXISTS ${moved})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${moved})
      break()
    endif()
  endforeach()
endif()
