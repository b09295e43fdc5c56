# Install rules and the Debian packages (CPack DEB).
#
# Layout under the prefix (GNU install directories):
#   bin/                      the programs
#   <libdir>/kvl/             the project's own shared libraries (private: not
#                             in the linker's search path, no soname promise)
#   <libdir>/kvl/modules/     the screen modules the desk lists
# Every run path is relative ($ORIGIN), so an unpacked tree runs where it lies.
#
# A new program, library or module is one line at the end of this file.

# Debian installs under /usr; GNUInstallDirs then gives /etc and the multiarch libdir.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(KVL_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/kvl)
set(KVL_INSTALL_MODULEDIR ${KVL_INSTALL_PKGLIBDIR}/modules)
file(RELATIVE_PATH _kvl_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${KVL_INSTALL_PKGLIBDIR})
file(RELATIVE_PATH _kvl_module_to_lib /${KVL_INSTALL_MODULEDIR} /${KVL_INSTALL_PKGLIBDIR})
file(RELATIVE_PATH _kvl_bin_to_modules /${CMAKE_INSTALL_BINDIR} /${KVL_INSTALL_MODULEDIR})

# The desk looks for its modules here, relative to its own folder, before
# falling back to that folder itself (the build tree).
if(TARGET kvl_desk)
  target_compile_definitions(kvl_desk PRIVATE KVL_MODULES_FROM_BIN="${_kvl_bin_to_modules}")
endif()

find_program(KVL_HELP2MAN help2man)
find_program(KVL_GZIP gzip)
add_custom_target(kvl_manpages ALL)

# kvl_install_program(TARGET COMPONENT "one-line description for the man page")
function(kvl_install_program target component description)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_kvl_bin_to_lib}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  if(KVL_HELP2MAN AND KVL_GZIP)
    # From the program's own --help, so the page never drifts from it.
    set(_page ${CMAKE_BINARY_DIR}/man/${target}.1.gz)
    add_custom_command(
      OUTPUT ${_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
              ${KVL_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
              --name=${description} --output=${CMAKE_BINARY_DIR}/man/${target}.1 $<TARGET_FILE:${target}>
      COMMAND ${KVL_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/${target}.1
      DEPENDS ${target}
      VERBATIM)
    add_custom_target(${target}_manpage DEPENDS ${_page})
    add_dependencies(kvl_manpages ${target}_manpage)
    install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endif()
endfunction()

# kvl_install_library(TARGET COMPONENT): a shared library of the project.
function(kvl_install_library target component)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${KVL_INSTALL_PKGLIBDIR} COMPONENT ${component})
endfunction()

# kvl_install_module(TARGET [COMPONENT]): a screen module; in the desk's package
# unless a component of its own is named.
function(kvl_install_module target)
  set(component desk)
  if(ARGC GREATER 1)
    set(component ${ARGV1})
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_kvl_module_to_lib}")
  install(TARGETS ${target} LIBRARY DESTINATION ${KVL_INSTALL_MODULEDIR} COMPONENT ${component})
endfunction()

# Documentation every package carries.
function(kvl_install_docs component package)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()

# Who answers for the packages: the office's own address goes here.
set(KVL_PACKAGE_MAINTAINER "KVL developers <kvl@kvl.invalid>" CACHE STRING "Maintainer of the Debian packages")

# Debian wants a changelog and a copyright file in every package.
string(TIMESTAMP _kvl_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP KVL_YEAR "%Y" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
     "kvl (${PROJECT_VERSION}-1) unstable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${KVL_PACKAGE_MAINTAINER}  ${_kvl_date}\n")
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
configure_file(packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)

# --- what goes where --------------------------------------------------------

kvl_install_library(platform_data common)
kvl_install_library(platform_db common)
kvl_install_library(platform_net common)
kvl_install_library(platform_ui desk)
kvl_install_library(crv desk)
kvl_install_library(frm desk)

kvl_install_program(kvl-appserver appserver "application server of the office screens")
kvl_install_program(kvl-db db "creates, fills and checks the company database")
kvl_install_program(kvl-desk desk "the office desk: an MDI window for the screen modules")
kvl_install_program(kvl-ctl ctl "bulk export, import and copy of the discount rows")
kvl_install_program(kvl-users appserver "keeps the users file of the application server")

kvl_install_module(Pkg_kvl07310)
kvl_install_module(Pkg_kvl07311)
kvl_install_module(Pkg_kvl07312)

# The server's system files.
set(_kvl_systemd_unitdir /lib/systemd/system)
install(FILES packaging/kvl-appserver.service packaging/kvl-appserver@.service
        DESTINATION ${_kvl_systemd_unitdir} COMPONENT appserver)
install(FILES packaging/kvl-appserver.sysusers DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d
        RENAME kvl-appserver.conf COMPONENT appserver)
install(FILES packaging/kvl-appserver.tmpfiles DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d
        RENAME kvl-appserver.conf COMPONENT appserver)
# A conffile (packaging/debian/kvl-appserver/conffiles): an upgrade keeps an edited one.
install(FILES packaging/kvl.ini DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kvl COMPONENT appserver)

# The desk's menu entry and icon.
install(FILES packaging/kvl-desk.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT desk)
install(FILES packaging/kvl-desk.svg DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
        COMPONENT desk)

kvl_install_docs(common kvl-common)
kvl_install_docs(appserver kvl-appserver)
kvl_install_docs(db kvl-db)
kvl_install_docs(desk kvl-desk)
kvl_install_docs(ctl kvl-ctl)

# --- Debian packages ---------------------------------------------------------

set(CPACK_GENERATOR DEB)
# The descriptions hold quotes and line breaks: CPack writes every value into
# its configuration escaped, as it is here.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME kvl)
set(CPACK_PACKAGE_VENDOR "KVL")
set(CPACK_PACKAGE_CONTACT "${KVL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL common appserver db desk ctl)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the project's own libraries in the build tree; the
# packages that hold them are named by the component dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_COMPONENT_APPSERVER_DEPENDS common)
set(CPACK_COMPONENT_DB_DEPENDS common)
set(CPACK_COMPONENT_DESK_DEPENDS common)
set(CPACK_COMPONENT_CTL_DEPENDS common)

set(CPACK_DEBIAN_COMMON_PACKAGE_NAME kvl-common)
set(CPACK_DEBIAN_COMMON_PACKAGE_SECTION libs)
# Qt's own texts (the command lines' "Uso:", the dialogs' buttons) in Portuguese; English without it.
set(CPACK_DEBIAN_COMMON_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_COMPONENT_COMMON_DESCRIPTION
    "shared libraries of the KVL office system\nThe data sets, packets, settings, database sessions and the connection\nto the application server that kvl-appserver, kvl-db, kvl-desk and\nkvl-ctl share.")

set(CPACK_DEBIAN_APPSERVER_PACKAGE_NAME kvl-appserver)
set(CPACK_DEBIAN_APPSERVER_PACKAGE_SECTION net)
# The postinst makes the system user and its folder with systemd-sysusers and systemd-tmpfiles.
set(CPACK_DEBIAN_APPSERVER_PACKAGE_DEPENDS "systemd")
set(CPACK_COMPONENT_APPSERVER_DESCRIPTION
    "application server of the KVL office screens\nServes the discount rows to the desks over HTTP (JSON-RPC), from a\nSQLite file or a PostgreSQL database; runs as the systemd service\nkvl-appserver under a system user of its own.")
set(CPACK_DEBIAN_APPSERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/kvl-appserver/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/kvl-appserver/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/kvl-appserver/postrm
    ${CMAKE_SOURCE_DIR}/packaging/debian/kvl-appserver/conffiles)
set(CPACK_DEBIAN_APPSERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DB_PACKAGE_NAME kvl-db)
set(CPACK_DEBIAN_DB_PACKAGE_SECTION database)
set(CPACK_COMPONENT_DB_DESCRIPTION
    "database tool of the KVL office system\nCreates the company database's tables, fills a sample and checks a\ndatabase, on SQLite or PostgreSQL.")

set(CPACK_DEBIAN_DESK_PACKAGE_NAME kvl-desk)
set(CPACK_DEBIAN_DESK_PACKAGE_SECTION x11)
# A plugin no library links to: the SVG icon engine draws the toolbar icons.
# The forms' designed widths hold at Liberation Sans (docs/host-library.md).
set(CPACK_DEBIAN_DESK_PACKAGE_DEPENDS "libqt6svg6, fonts-liberation2")
# Qt's own buttons and dialogs in Portuguese; English without it.
set(CPACK_DEBIAN_DESK_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_COMPONENT_DESK_DESCRIPTION
    "desk of the KVL office system, with its screens\nThe MDI window of the office system and its screen modules, among them\nKVL07310 \"Desconto por Cliente\": the discount each client gets on a\nproduct group.")

set(CPACK_DEBIAN_CTL_PACKAGE_NAME kvl-ctl)
set(CPACK_DEBIAN_CTL_PACKAGE_SECTION misc)
# kvl-ctl and the connection library were in kvl-desk up to this release:
# an upgrade may overwrite them there.
set(CPACK_DEBIAN_CTL_PACKAGE_REPLACES "kvl-desk (<< ${PROJECT_VERSION}-2)")
set(CPACK_DEBIAN_COMMON_PACKAGE_REPLACES "kvl-desk (<< ${PROJECT_VERSION}-2)")
set(CPACK_COMPONENT_CTL_DESCRIPTION
    "bulk work on the KVL discount rows\nExports a client's discounts to CSV, imports and copies them through the\napplication server; a command-line tool without a display, for a\nserver-only machine as well as a desk.")

include(CPack)
