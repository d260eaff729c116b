# The Debian package. In a build folder, `cpack -G DEB` makes quillmoor_<version>_amd64.deb:
# the binary as /usr/bin/quillmoor, the systemd units from docs/ under /lib/systemd/system, and
# the README, copyright (with the licences) and changelog under /usr/share/doc/quillmoor.
# dpkg-shlibdeps works out the run-time dependencies from the binary.

set(qm_deb_dir ${CMAKE_SOURCE_DIR}/cmake/deb)
set(qm_doc_dir share/doc/quillmoor)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS quillmoor RUNTIME DESTINATION bin)

# The units in docs/ are written for a binary installed by hand under /usr/local; the package
# installs under /usr. Every unit there is packaged, so a new one needs no change here.
file(GLOB qm_units CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.service ${CMAKE_SOURCE_DIR}/docs/*.socket)
foreach(unit IN LISTS qm_units)
  get_filename_component(name ${unit} NAME)
  file(READ ${unit} text)
  string(REPLACE "/usr/local/" "/usr/" text "${text}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/deb/${name} CONTENT "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unit})
  install(FILES ${CMAKE_BINARY_DIR}/deb/${name} DESTINATION /lib/systemd/system)
endforeach()

# copyright: the list of files and their licences, then each licence's text from LICENSES/ in
# the form Debian's copyright format asks for (indented by one blank, empty lines as " .").
set(qm_licences "OFL-1.1=OFL-Outfit.txt" "0BSD=0BSD-htmx.txt" "Expat=MIT-tailwindcss.txt")
file(READ ${qm_deb_dir}/copyright copyright)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qm_deb_dir}/copyright)
foreach(entry IN LISTS qm_licences)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 licence)
  list(GET entry 1 file)
  file(READ ${CMAKE_SOURCE_DIR}/LICENSES/${file} text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSES/${file})
  string(STRIP "${text}" text)
  string(REGEX REPLACE "[ \t\r]+\n" "\n" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  string(APPEND copyright "\nLicense: ${licence}\n${text}\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/deb/copyright CONTENT "${copyright}")

# The changelog's newest entry names the version that project() sets. Debian wants it and the
# manual page compressed without a time stamp, so that the same sources make the same package.
file(STRINGS ${qm_deb_dir}/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^quillmoor \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/deb/changelog: the newest entry is not version ${PROJECT_VERSION}: ${top}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qm_deb_dir}/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qm_deb_dir}/quillmoor.1)
foreach(name changelog quillmoor.1)
  execute_process(COMMAND gzip -9 -n -c ${qm_deb_dir}/${name}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/deb/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/deb/quillmoor.1.gz DESTINATION share/man/man1)

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}/deb/copyright ${CMAKE_BINARY_DIR}/deb/changelog.gz
        DESTINATION ${qm_doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmoor)
set(CPACK_PACKAGE_VENDOR "the Quillmoor authors")
set(CPACK_PACKAGE_CONTACT "Quillmoor maintainers <maintainers@quillmoor.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small HTTP/1.1 server for a bilingual personal site")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "One process that answers browsers over plain HTTP/1.0 and HTTP/1.1 on one TCP
port, with a German and an English version of every page. Everything it serves
(pages, stylesheet, fonts, script, icon) is compiled into the binary; it reads
no configuration file and keeps no state on disk. The package brings systemd
units for the service and for a socket that systemd holds across restarts.")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
