# Run by cpack after it made the Debian package (CPACK_POST_BUILD_SCRIPTS), before it copies
# the package to CPACK_PACKAGE_DIRECTORY. Every commit gives the package another version and
# so another file name; the packages of other versions for the same architecture are
# removed from that directory, so that one file matches tavd_*_<arch>.deb there.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^tavd_[^_]+_([^_]+)\\.deb$")
    continue()
  endif()
  file(GLOB packages "${CPACK_PACKAGE_DIRECTORY}/tavd_*_${CMAKE_MATCH_1}.deb")
  list(REMOVE_ITEM packages "${CPACK_PACKAGE_DIRECTORY}/${name}")
  if(packages)
    file(REMOVE ${packages})
  endif()
endforeach()
