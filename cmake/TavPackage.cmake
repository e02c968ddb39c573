# Installation and the Debian package.
#
# `cmake --install <build> --prefix <home>` gives a device tree: <home>/bin/tavd,
# <home>/bin/tavctl and <home>/etc/configure.ini (the daemon's home is the part of its path
# before bin/tavd, so any prefix works). `cpack -G DEB` in a build directory makes
# tavd_<version>_<arch>.deb for the build's target: the same programs below /opt/tav, the
# package's own configuration (data in /var/lib/tav/, logging off) as a conffile, and the
# systemd units (tavd.service, tavd.socket) in /lib/systemd/system. The package owns
# /opt/tav, not /opt.

# ---- Run-time library path of the installed programs ---------------------------------------
# Debian installs libcutils in a private directory, /usr/lib/<multiarch>/android, which is
# not in the dynamic loader's search list (no ld.so.conf entry). The build tree's tavd finds
# it through the RUNPATH CMake writes for the build tree; CMake drops that path on install,
# and without it the installed tavd ends at once with "libcutils.so.0: cannot open shared
# object file". So the installed programs get the directory of the very library they were
# linked with as their install RUNPATH: for a native build /usr/lib/x86_64-linux-gnu/android,
# for the aarch64 cross build /usr/lib/aarch64-linux-gnu/android, which is also where the
# arm64 package puts it on the device. A library found below a sysroot is named by its path
# on the device, without the sysroot.
function(tav_install_runpath)
  get_filename_component(dir "${TAV_CUTILS_LIBRARY}" DIRECTORY)
  get_filename_component(dir "${dir}" REALPATH)
  if(CMAKE_SYSROOT AND dir MATCHES "^${CMAKE_SYSROOT}(/.*)$")
    set(dir "${CMAKE_MATCH_1}")
  endif()
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${dir}")
  endforeach()
  set(TAV_INSTALL_RUNPATH "${dir}" PARENT_SCOPE)
endfunction()

# tavd links libcutils (through the connector); tavctl uses only the default directories.
tav_install_runpath(tavd)

# ---- What goes where ----------------------------------------------------------------------
# The programs are installed by their own directories (component "Unspecified"). A plain
# install adds the device configuration; the package takes its own configuration, the unit
# and its documentation files instead (component "deb", left out of a plain install).
install(FILES etc/configure.ini DESTINATION etc COMPONENT device)
install(FILES etc/deb/configure.ini DESTINATION etc COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES etc/tavd.service etc/tavd.socket DESTINATION /lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)

set(TAV_DEB_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/deb-doc)
file(MAKE_DIRECTORY ${TAV_DEB_DOC_DIR})
configure_file(cmake/changelog.in ${TAV_DEB_DOC_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${TAV_DEB_DOC_DIR}/changelog RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the package's changelog failed")
endif()
install(FILES etc/deb/copyright ${TAV_DEB_DOC_DIR}/changelog.gz
  DESTINATION /usr/share/doc/tavd COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES etc/deb/lintian-overrides RENAME tavd
  DESTINATION /usr/share/lintian/overrides COMPONENT deb EXCLUDE_FROM_ALL)

# ---- The Debian package -------------------------------------------------------------------
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(TAV_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(TAV_DEB_ARCH amd64)
else()
  set(TAV_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tavd developers")
set(CPACK_PACKAGE_CONTACT "tavd developers <tavd@tav.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device attestation and measurement daemon")
set(CPACK_PACKAGE_DESCRIPTION "tavd attests and measures the device it runs on for a remote
security operations centre. It hashes its own loaded code and the files below
the system's protected paths, reports new network flows and DNS answers, and
serves the device's security agent on the local socket /dev/socket/logd_client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tav)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Unspecified deb)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_PACKAGE_NAME tavd)
set(CPACK_DEBIAN_FILE_NAME tavd_${PROJECT_VERSION}_${TAV_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TAV_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies come from dpkg-shlibdeps over the packaged programs; the
# maintainer scripts add the tool that enables the unit.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/etc/deb/preinst
  ${PROJECT_SOURCE_DIR}/etc/deb/postinst
  ${PROJECT_SOURCE_DIR}/etc/deb/prerm
  ${PROJECT_SOURCE_DIR}/etc/deb/postrm
  ${PROJECT_SOURCE_DIR}/etc/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TavDebRepack.cmake)

# dpkg-shlibdeps looks up each program's libraries for the program's own ELF machine, so
# the cross build's package gets the arm64 libraries' shlibs without further settings.
include(CPack)
