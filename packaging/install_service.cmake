# Install-time part of the brivvo-server component: the example configuration
# and the systemd unit, whose places follow the prefix of this installation.
# Installed into /usr (the packages: cpack installs with DESTDIR and this
# prefix), the configuration goes to /etc/brivvo and the unit is the file as
# written. Anywhere else (cmake --install --prefix DIR), everything stays
# under DIR and the unit starts DIR/bin/brivvo-server with
# DIR/etc/brivvo/server.toml, so that it can be checked where it lies.
#
# Set by the install(CODE) before it: BRIVVO_PACKAGING_SOURCE_DIR,
# BRIVVO_PACKAGING_BINARY_DIR, BRIVVO_INSTALL_BINDIR, BRIVVO_UNIT_DIR.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_brivvo_etc "/etc/brivvo")
else()
  set(_brivvo_etc "${CMAKE_INSTALL_PREFIX}/etc/brivvo")
endif()
file(INSTALL DESTINATION "${_brivvo_etc}" TYPE FILE
     FILES "${BRIVVO_PACKAGING_SOURCE_DIR}/server.toml")

file(READ "${BRIVVO_PACKAGING_SOURCE_DIR}/brivvo-server.service" _brivvo_unit)
string(REPLACE "/usr/bin/brivvo-server"
       "${CMAKE_INSTALL_PREFIX}/${BRIVVO_INSTALL_BINDIR}/brivvo-server" _brivvo_unit "${_brivvo_unit}")
string(REPLACE "/etc/brivvo/server.toml" "${_brivvo_etc}/server.toml" _brivvo_unit "${_brivvo_unit}")
file(WRITE "${BRIVVO_PACKAGING_BINARY_DIR}/unit/brivvo-server.service" "${_brivvo_unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${BRIVVO_UNIT_DIR}" TYPE FILE
     FILES "${BRIVVO_PACKAGING_BINARY_DIR}/unit/brivvo-server.service")
