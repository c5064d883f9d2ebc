# What `cmake --install` puts under the prefix:
#   bin/                    the platform stand-ins and tools (orva, tendctl, ...)
#   libexec/vela/apache/    the agent's programs: a resource type's RT_basedir,
#                           with their TLS module apache_tls.so
#   lib/, include/vela/     the toolkit library and its C header, with vela.pc
#   share/vela/types/       the resource type files
#   share/man/              the manual pages
include(GNUInstallDirs)

set(VELA_AGENT_DIR "${CMAKE_INSTALL_LIBEXECDIR}/vela/apache")

install(TARGETS orva_admin orva_statusd tendctl limitexec vela_logd fm_answer
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS apache_pmf_action apache_svc_start apache_svc_stop apache_validate
    apache_monitor_start apache_monitor_stop apache_update apache_probe
  RUNTIME DESTINATION ${VELA_AGENT_DIR})
# The health check's TLS module, which the programs load from beside them
# (those linked for Pacemaker too).
install(TARGETS apache_tls LIBRARY DESTINATION ${VELA_AGENT_DIR})
install(TARGETS apache_tls LIBRARY DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vela/apache-pcmk)

# The resource group manager finds its network methods in net/ beside the
# program its platform link resolves to: the program and net/ go to
# libexec/vela, with bin/orvad linking to it.
install(TARGETS orvad RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vela)
install(TARGETS net_method RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vela/net)
set(VELA_NET_METHODS net_start net_stop net_validate net_monitor_start net_monitor_stop
  net_update)
install(CODE "
  set(libexec \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/vela\")
  foreach(m ${VELA_NET_METHODS})
    file(CREATE_LINK net_method \"\${libexec}/net/\${m}\" SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK ../${CMAKE_INSTALL_LIBEXECDIR}/vela/orvad
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvad\" SYMBOLIC)
")

# The toolkit is a static library; an agent links it with the libraries it
# is built on (the cluster API over SQLite and the platform paths).
install(TARGETS vela orva vela_platform platform_root
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
    ${CMAKE_SOURCE_DIR}/src/lib/libdsutil/common/vela.h
    ${CMAKE_SOURCE_DIR}/src/lib/libdsutil/common/vela_platform.h
    ${CMAKE_SOURCE_DIR}/platform/orva/orva.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vela)
# A sanitized build's library needs the sanitizer runtimes in whatever links it.
set(VELA_PC_EXTRA_LIBS "")
if(VELA_SANITIZE)
  set(VELA_PC_EXTRA_LIBS " -fsanitize=address,undefined")
endif()
file(RELATIVE_PATH VELA_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${CMAKE_SOURCE_DIR}/cmake/vela.pc.in ${CMAKE_BINARY_DIR}/vela.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vela.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

file(GLOB VELA_TYPE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/orva/types/*.json)
install(FILES ${VELA_TYPE_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/vela/types)

# Manual pages are plain roff sources, installed as they are: man/NAME.SECTION.
file(GLOB VELA_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-8])
foreach(page IN LISTS VELA_MAN_PAGES)
  string(REGEX MATCH "[1-8]$" section "${page}")
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
