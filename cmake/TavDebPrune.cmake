# Run by cpack after it made the Debian package (CPACK_POST_BUILD_SCRIPTS). Every commit
# gives the package another version and so another file name; the packages of other
# versions for the same architecture are removed from the directory, so that one file
# matches tavd_*_<arch>.deb there.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "^(.*)/tavd_[^_/]+_([^_/]+)\\.deb$")
    continue()
  endif()
  file(GLOB packages "${CMAKE_MATCH_1}/tavd_*_${CMAKE_MATCH_2}.deb")
  list(REMOVE_ITEM packages "${deb}")
  if(packages)
    file(REMOVE ${packages})
  endif()
endforeach()
