# `make package`: the install rules' two components as Debian packages made by CPack,
# wstally (the server and its systemd unit) and wstally-load, each with the settings its kind
# of host needs. Their dependencies are computed from the binaries by dpkg-shlibdeps and never
# listed here. Installing one enables and starts nothing.
set(WSTALLY_PACKAGE_MAINTAINER "wstally maintainers <maintainers@users.noreply.c-seed-10e39865.example>"
    CACHE STRING "The packages' Maintainer, also named in their copyright and changelog files")

# /usr/share/doc/<package>/ holds the copyright file and, as for any native package, the
# changelog, compressed at the highest level and without a time stamp. Its date honours
# SOURCE_DATE_EPOCH.
string(TIMESTAMP changelogDate "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(docDir ${PROJECT_BINARY_DIR}/deploy/debian)
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/copyright.in ${docDir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/changelog.in ${docDir}/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${docDir}/changelog OUTPUT_FILE ${docDir}/changelog.gz
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${docDir}/copyright ${docDir}/changelog.gz DESTINATION share/doc/wstally COMPONENT server)
install(FILES ${docDir}/copyright ${docDir}/changelog.gz DESTINATION share/doc/wstally-load COMPONENT load)

# The host settings, in the packages only (make install leaves the host's settings alone):
# sysctl drop-ins in /usr/lib/sysctl.d, and the open-file limit of login sessions for
# wstally-load, a conffile in /etc. The server needs no such limit: it runs as a systemd
# service, whose limit is its unit's LimitNOFILE; pam_limits applies only to login sessions.
set(hostDir ${PROJECT_SOURCE_DIR}/deploy)
install(FILES ${hostDir}/sysctl/60-wstally.conf DESTINATION lib/sysctl.d COMPONENT server)
install(FILES ${hostDir}/sysctl/60-wstally-load.conf DESTINATION lib/sysctl.d COMPONENT load)
install(FILES ${hostDir}/limits/wstally-load.conf DESTINATION /etc/security/limits.d COMPONENT load)

# Maintainer scripts: each postinst puts its package's sysctl drop-in in effect at once;
# wstally's also reloads systemd's units, and its prerm stops the instances on removal.
set(scriptsDir ${PROJECT_BINARY_DIR}/deploy/debian)
set(package wstally)
set(sysctlFile 60-wstally.conf)
set(unitsNote "\n# A changed wstally@.service applies from each instance's next restart; none is restarted\n# here, since that drops every connection it holds.")
set(unitsReload "    systemctl --system daemon-reload >/dev/null || true\n")
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/postinst.in ${scriptsDir}/wstally/postinst @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/wstally.prerm ${scriptsDir}/wstally/prerm COPYONLY)
set(package wstally-load)
set(sysctlFile 60-wstally-load.conf)
set(unitsNote "")
set(unitsReload "")
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/postinst.in ${scriptsDir}/wstally-load/postinst @ONLY)
file(WRITE ${scriptsDir}/wstally-load/conffiles "/etc/security/limits.d/wstally-load.conf\n")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server load)
# The unit's ExecStart is written from the prefix the package installs into.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Directories CPack creates follow the same modes whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Maintainer scripts 0755, every other control file 0644, as lintian wants them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${scriptsDir}/wstally/postinst ${scriptsDir}/wstally/prerm)
set(CPACK_DEBIAN_LOAD_PACKAGE_CONTROL_EXTRA ${scriptsDir}/wstally-load/postinst ${scriptsDir}/wstally-load/conffiles)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WSTALLY_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE wstally)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME wstally)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "WebSocket server that holds connections and counts them
wstally accepts and holds very many concurrent WebSocket connections at a small
fixed cost each, and shows at any moment how many are open: for load tests of
WebSocket servers, proxies and load balancers. Clients connect on /ws; monitors
subscribe to /ws-count for the count once a second; a monitor page is served
at /.

The systemd template unit wstally@.service runs one server per port
(systemctl enable --now wstally@8080). Installing the package enables and
starts no instance; it sets the kernel's open-file and listen backlog limits
for about a million connections (/usr/lib/sysctl.d/60-wstally.conf).")
set(CPACK_DEBIAN_LOAD_PACKAGE_NAME wstally-load)
set(CPACK_DEBIAN_LOAD_DESCRIPTION "WebSocket load generator and connection count watcher
wstally-load opens WebSocket connections (ws:// and wss://) to one or more
servers at a set rate or in stages, holds them, closes them, and reports how
many were reached, how fast, the handshake and ping latencies and how each
connection ended; thresholds on these decide its exit status. It also watches
the /ws-count of wstally servers and merges the summaries of several runs into
one report.

The package widens the local port range for outgoing connections
(/usr/lib/sysctl.d/60-wstally-load.conf) and raises the hard open-file limit
of login sessions (/etc/security/limits.d/wstally-load.conf).")

include(CPack)
