# Where `cmake --install` and the Debian packages put things (relative to the
# install prefix, /usr in the packages). The programs and their private
# library live together in a folder of their own, found through an
# $ORIGIN-relative run path; the assets go to the architecture-independent
# data folder, reached from the programs' folder as "data" (a link), where the
# player looks for them beside itself.
set(QEN_INSTALL_PRIVATE_DIR lib/qen-r-player)
set(QEN_INSTALL_DATA_DIR share/qen-r-player)

# Installs a relative link at `link` pointing to `target` (paths below the
# install prefix unless absolute), as part of `component`.
set(QEN_INSTALL_LINK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_link.cmake)
function(qen_install_link link target component)
  install(CODE "include(\"${QEN_INSTALL_LINK_SCRIPT}\")\nqen_make_install_link(\"${link}\" \"${target}\")"
          COMPONENT ${component})
endfunction()
