# Installation and the Debian package.
#
# `cmake --install <build> --prefix <home>` gives a device tree: <home>/bin/tavd,
# <home>/bin/tavctl and <home>/etc/configure.ini (the daemon's home is the part of its path
# before bin/tavd, so any prefix works). `cpack -G DEB` in a build directory makes
# tavd_<version>_<arch>.deb for the build's target, laid out as Debian lays out a daemon:
# /usr/sbin/tavd, /usr/bin/tavctl, the package's own configuration
# /etc/tavd/configure.ini (a conffile; the daemon at /usr/sbin reads it there), the
# systemd units (tavd.service, tavd.socket) in /lib/systemd/system and the manual pages.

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
# tavctl is installed by its own directory (component "Unspecified"), tavd by its own as
# the device tree's (component "device", with the device configuration). The package takes
# tavctl, tavd in sbin/, its own configuration, the units, the manual pages and its
# documentation files (component "deb", left out of a plain install).
install(FILES etc/configure.ini DESTINATION etc COMPONENT device)
install(TARGETS tavd RUNTIME DESTINATION sbin COMPONENT deb EXCLUDE_FROM_ALL)

# The package's configuration is the device sample, every key with its built-in default and
# its comment, with the package's own header and settings: data in /var/lib/tav/, the
# packaged tavctl run by root as the agent, so that tavctl is answered as installed, and
# signed evidence.
file(READ etc/configure.ini sample)
string(FIND "${sample}" "\n\n" header_end)
string(SUBSTRING "${sample}" ${header_end} -1 body)
file(READ etc/deb/configure-header.ini header)
set(package_config "${header}${body}")
foreach(setting "TAV_DATA = /data/tav/|TAV_DATA = /var/lib/tav/"
                "SAGENT_PATH = /system/bin/sagent|SAGENT_PATH = /usr/bin/tavctl"
                "SIGN = none|SIGN = ed25519")
  string(REPLACE "|" ";" setting "${setting}")
  list(GET setting 0 from)
  list(GET setting 1 to)
  string(FIND "${package_config}" "\n${from}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "etc/configure.ini has no line \"${from}\" for the package's configuration")
  endif()
  string(REPLACE "\n${from}\n" "\n${to}\n" package_config "${package_config}")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-etc/configure.ini "${package_config}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/etc/configure.ini ${PROJECT_SOURCE_DIR}/etc/deb/configure-header.ini)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deb-etc/configure.ini DESTINATION /etc/tavd
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES etc/tavd.service etc/tavd.socket DESTINATION /lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)


# Documentation files, compressed as Debian keeps them: the changelog and the manual pages.
set(TAV_DEB_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/deb-doc)
file(MAKE_DIRECTORY ${TAV_DEB_DOC_DIR})
function(tav_deb_gzip source target)
  configure_file(${source} ${TAV_DEB_DOC_DIR}/${target} @ONLY)
  execute_process(COMMAND gzip -9nf ${TAV_DEB_DOC_DIR}/${target} RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip of ${target} failed")
  endif()
endfunction()
# The revision makes it a package of its own Debian version: its changelog is changelog.Debian.
tav_deb_gzip(cmake/changelog.in changelog.Debian)
install(FILES etc/deb/copyright ${TAV_DEB_DOC_DIR}/changelog.Debian.gz
  DESTINATION /usr/share/doc/tavd COMPONENT deb EXCLUDE_FROM_ALL)
foreach(page tavd.8 tavctl.1 tavd-configure.ini.5)
  tav_deb_gzip(man/${page} ${page})
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${TAV_DEB_DOC_DIR}/${page}.gz DESTINATION share/man/man${section}
    COMPONENT deb EXCLUDE_FROM_ALL)
endforeach()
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
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Unspecified deb)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_PACKAGE_NAME tavd)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAV_REVISION})
set(CPACK_DEBIAN_FILE_NAME tavd_${TAV_VERSION}_${TAV_DEB_ARCH}.deb)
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
# Packages of other versions of this build's architecture are removed from the build
# directory once the new one is made, so that tavd_*_<arch>.deb names one package.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TavDebPrune.cmake)

# dpkg-shlibdeps looks up each program's libraries for the program's own ELF machine, so
# the cross build's package gets the arm64 libraries' shlibs without further settings.
include(CPack)
