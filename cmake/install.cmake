# Where everything goes on `cmake --install`, the CMake package and the pkg-config file that
# consumers find, and the Debian package CPack builds from the same rules.
include(CMakePackageConfigHelpers)

set(VELBROOK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velbrook)

install(TARGETS velbrook EXPORT VelbrookTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(part net mail message)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${part}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velbrook/${part}
          FILES_MATCHING PATTERN "*.h")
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
include(CPack)
