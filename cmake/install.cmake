# Where everything goes on `cmake --install`, the CMake package and the pkg-config file that
# consumers find, and the Debian package CPack builds from the same rules.
include(CMakePackageConfigHelpers)

# Two Debian packages: velbrook, with everything but what makes it the system's mail transport
# agent, and velbrook-mta, which does (the component "mta" below).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME velbrook)

set(VELBROOK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velbrook)

install(TARGETS velbrook EXPORT VelbrookTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(header ${VELBROOK_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velbrook/${folder})
endforeach()
install(EXPORT VelbrookTargets NAMESPACE Velbrook:: DESTINATION ${VELBROOK_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VelbrookConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/VelbrookConfig.cmake
                              INSTALL_DESTINATION ${VELBROOK_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VelbrookConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VelbrookConfig.cmake
              ${PROJECT_BINARY_DIR}/VelbrookConfigVersion.cmake
        DESTINATION ${VELBROOK_CMAKE_DIR})

# A static library's users link what it uses themselves; a shared one brings its own.
if(BUILD_SHARED_LIBS)
  set(VELBROOK_PC_REQUIRES "Requires.private: libssl libcrypto")
  set(VELBROOK_PC_LIBS "-L\${libdir} -lvelbrook")
  set(VELBROOK_PC_LIBS_PRIVATE "Libs.private: -pthread")
else()
  set(VELBROOK_PC_REQUIRES "Requires: libssl libcrypto")
  set(VELBROOK_PC_LIBS "-L\${libdir} -lvelbrook -pthread")
  set(VELBROOK_PC_LIBS_PRIVATE "")
endif()
# Relative to the file itself, so that the package works wherever the prefix is moved.
file(RELATIVE_PATH VELBROOK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/velbrook.pc.in ${PROJECT_BINARY_DIR}/velbrook.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velbrook.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS velbrook-send velbrook-sendmail RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The sendmail link goes where the system's sendmail is only when asked for; otherwise it waits
# beside the program's other files, for a link of the administrator's.
if(VELBROOK_INSTALL_SENDMAIL_LINK)
  set(VELBROOK_SENDMAIL_LINK_DIR ${CMAKE_INSTALL_SBINDIR})
else()
  set(VELBROOK_SENDMAIL_LINK_DIR ${CMAKE_INSTALL_LIBEXECDIR}/velbrook)
endif()
install(CODE "
  set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELBROOK_SENDMAIL_LINK_DIR}/sendmail\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELBROOK_SENDMAIL_LINK_DIR}\")
  file(RELATIVE_PATH target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELBROOK_SENDMAIL_LINK_DIR}\"
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/velbrook-sendmail\")
  file(CREATE_LINK \"\${target}\" \"\${link}\" SYMBOLIC)
  message(STATUS \"Installing: \${link}\")")

# Man pages go compressed (man/CMakeLists.txt makes them so), as man reads them and Debian asks.
foreach(page velbrook-send.1 velbrook-sendmail.1 velbrook.conf.5)
  string(REGEX REPLACE ".*\\.([0-9])$" "man\\1" section ${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${section})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/completion/velbrook-send
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(CODE "
  file(CREATE_LINK velbrook-send
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions/velbrook-sendmail\"
       SYMBOLIC)")

# Debian looks for the license as the package's copyright file.
set(VELBROOK_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/velbrook)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${VELBROOK_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${VELBROOK_DOC_DIR} RENAME copyright)

# The changelog Debian asks of a native package, compressed as it must be.
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${VELBROOK_DOC_DIR})

# velbrook-mta, in the shape of msmtp-mta: sendmail where programs look for it, newaliases
# with nothing to do, sendmail(8), mailq, the system's account file as a conffile, and what runs
# the queue (packaging/README.md): systemd's units, its timer started with timers.target, and a
# cron.d line for systems without systemd.
# Only the package and "cmake --install --component mta" install it, since it takes the place of
# the system's sendmail.
set(VELBROOK_MTA_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/velbrook-mta)
# As GNUInstallDirs has it: /etc for the prefix /usr, PREFIX/etc elsewhere, found as it installs
# (file(INSTALL) puts DESTDIR before it).
# The system's units likewise go to /lib/systemd/system for the prefix /usr, as Debian 12 has them.
install(CODE "
  set(etc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
  set(units \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(etc /etc)
    set(units /lib/systemd/system)
  endif()
  file(INSTALL \"${PROJECT_SOURCE_DIR}/package/velbrook.conf\" DESTINATION \"\${etc}\")
  file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/cron.d/velbrook\" DESTINATION \"\${etc}/cron.d\")
  file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/systemd/velbrook-queue.service\"
               \"${PROJECT_SOURCE_DIR}/packaging/systemd/velbrook-queue.timer\"
       DESTINATION \"\${units}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${units}/timers.target.wants\")
  file(CREATE_LINK ../velbrook-queue.timer
       \"\$ENV{DESTDIR}\${units}/timers.target.wants/velbrook-queue.timer\" SYMBOLIC)"
  COMPONENT mta EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/user/velbrook-queue.service
              ${PROJECT_SOURCE_DIR}/packaging/systemd/user/velbrook-queue.timer
        DESTINATION lib/systemd/user COMPONENT mta EXCLUDE_FROM_ALL)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/package/newaliases DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT mta EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${VELBROOK_MTA_DOC_DIR} RENAME copyright
        COMPONENT mta EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${VELBROOK_MTA_DOC_DIR}
        COMPONENT mta EXCLUDE_FROM_ALL)
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(entry ${CMAKE_INSTALL_SBINDIR}/sendmail:${CMAKE_INSTALL_BINDIR}/velbrook-sendmail
                lib/sendmail:${CMAKE_INSTALL_SBINDIR}/sendmail
                ${CMAKE_INSTALL_BINDIR}/mailq:${CMAKE_INSTALL_BINDIR}/velbrook-sendmail
                ${CMAKE_INSTALL_MANDIR}/man1/mailq.1.gz:${CMAKE_INSTALL_MANDIR}/man1/velbrook-sendmail.1.gz
                ${CMAKE_INSTALL_MANDIR}/man8/sendmail.8.gz:${CMAKE_INSTALL_MANDIR}/man1/velbrook-sendmail.1.gz
                ${CMAKE_INSTALL_MANDIR}/man8/newaliases.8.gz:${CMAKE_INSTALL_MANDIR}/man1/velbrook-sendmail.1.gz)
    string(REPLACE \":\" \";\" pair \"\${entry}\")
    list(GET pair 0 link)
    list(GET pair 1 target)
    get_filename_component(directory \"\${root}/\${link}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${directory}\")
    file(RELATIVE_PATH relative \"\${directory}\" \"\${root}/\${target}\")
    file(CREATE_LINK \"\${relative}\" \"\${root}/\${link}\" SYMBOLIC)
  endforeach()" COMPONENT mta EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME velbrook)
set(CPACK_PACKAGE_VENDOR "Velbrook")
set(CPACK_PACKAGE_CONTACT "Velbrook developers <velbrook@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_PACKAGE_DESCRIPTION "velbrook-send delivers a message to an SMTP server from the
command line or from an account file; velbrook-sendmail stands in for
/usr/sbin/sendmail for cron, git, mail clients and PHP. The C++ library, its
headers and its CMake and pkg-config files are included.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL velbrook mta)
set(CPACK_DEBIAN_VELBROOK_PACKAGE_NAME velbrook)
set(CPACK_COMPONENT_VELBROOK_DESCRIPTION "${PROJECT_DESCRIPTION}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_MTA_PACKAGE_NAME velbrook-mta)
set(CPACK_DEBIAN_MTA_PACKAGE_DEPENDS "velbrook (= ${PROJECT_VERSION})")
foreach(relation PROVIDES CONFLICTS REPLACES)
  set(CPACK_DEBIAN_MTA_PACKAGE_${relation} mail-transport-agent)
endforeach()
set(CPACK_DEBIAN_MTA_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/package/conffiles)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/package/cpack_options.cmake)
set(CPACK_COMPONENT_MTA_DESCRIPTION "velbrook-sendmail as the system's sendmail
velbrook-sendmail installed as /usr/sbin/sendmail and /usr/lib/sendmail,
so that cron, at, mail clients and every program that calls sendmail relay
their mail through the account of /etc/velbrook.conf, with local names such
as root given addresses by /etc/aliases. newaliases is there and has
nothing to do. The account file turns the queue on: a message the relay
cannot take for now is kept and sent again by a systemd timer, or by cron
where systemd does not run; mailq lists what waits.")
include(CPack)
