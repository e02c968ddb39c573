# Run by cpack after it made the Debian package (CPACK_POST_BUILD_SCRIPTS): rewrites the
# package's data archive without the entry of /opt itself. CPack lists every parent
# directory of the packaged files, and a package that lists /opt owns it, so dpkg removed
# an empty /opt when the package went away. The package's preinst makes /opt where it is
# missing, so dpkg always finds the parent of /opt/tav. Everything else (entries, their
# order, owners, modes and times, the control archive) is kept as cpack wrote it.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(work "${deb}.repack")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/data")
  execute_process(COMMAND ar x "${deb}" WORKING_DIRECTORY "${work}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ar x ${deb} failed")
  endif()
  execute_process(COMMAND ar t "${deb}" OUTPUT_VARIABLE members RESULT_VARIABLE result)
  string(REGEX REPLACE "\n$" "" members "${members}")
  string(REPLACE "\n" ";" members "${members}")
  set(data "")
  foreach(member IN LISTS members)
    if(member MATCHES "^data\\.tar")
      set(data "${member}")
    endif()
  endforeach()
  if(NOT data)
    message(FATAL_ERROR "${deb} has no data archive")
  endif()
  execute_process(COMMAND tar -tf "${data}" WORKING_DIRECTORY "${work}"
    OUTPUT_VARIABLE entries RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "tar -tf ${data} failed")
  endif()
  string(REGEX REPLACE "(^|\n)\\./opt/(\n|$)" "\\1" entries "${entries}")
  file(WRITE "${work}/entries" "${entries}")
  execute_process(COMMAND tar -xpf "../${data}" WORKING_DIRECTORY "${work}/data"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "tar -xf ${data} failed")
  endif()
  file(REMOVE "${work}/${data}")
  execute_process(COMMAND tar --no-recursion --owner=root:0 --group=root:0 --format=gnu
      -C data -acf "${data}" -T entries
    WORKING_DIRECTORY "${work}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "tar -cf ${data} failed")
  endif()
  file(REMOVE "${deb}")
  execute_process(COMMAND ar rcD "${deb}" ${members} WORKING_DIRECTORY "${work}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ar rc ${deb} failed")
  endif()
  file(REMOVE_RECURSE "${work}")
endforeach()
