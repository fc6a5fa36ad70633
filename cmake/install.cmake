# `cmake --install` (make install): wstally and wstally-load in <prefix>/bin, and the systemd
# template unit in WSTALLY_SYSTEMD_UNIT_DIR (relative to the prefix, or absolute) with its
# ExecStart naming the installed <prefix>/bin/wstally. DESTDIR is honoured for every file
# and never appears in the unit. Two components, one Debian package each (cmake/package.cmake):
# server (wstally and its unit) and load (wstally-load).
set(WSTALLY_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where make install puts wstally@.service: relative to the install prefix, or absolute")

install(TARGETS wstally RUNTIME DESTINATION bin COMPONENT server)
if(TARGET wstally-load)
  install(TARGETS wstally-load RUNTIME DESTINATION bin COMPONENT load)
endif()

# The prefix is known only when installing (`--prefix` overrides the configured one), so the
# unit is written then, from deploy/systemd/wstally@.service.
set(unitSource ${PROJECT_SOURCE_DIR}/deploy/systemd/wstally@.service)
set(unitBuilt ${PROJECT_BINARY_DIR}/deploy/wstally@.service)
install(CODE "
  file(READ \"${unitSource}\" unit)
  string(REGEX REPLACE \"\\nExecStart=[^ \\n]*/wstally \" \"\\nExecStart=\${CMAKE_INSTALL_PREFIX}/bin/wstally \" unit \"\${unit}\")
  file(WRITE \"${unitBuilt}\" \"\${unit}\")
" COMPONENT server)
install(FILES ${unitBuilt} DESTINATION ${WSTALLY_SYSTEMD_UNIT_DIR} COMPONENT server)
