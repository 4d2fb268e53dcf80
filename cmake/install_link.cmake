# Run by `cmake --install` (and by CPack, which installs with DESTDIR set):
# makes a relative symbolic link, so that the installed tree may move as a
# whole. Paths are below the install prefix unless absolute.
function(qen_make_install_link link target)
  if(NOT IS_ABSOLUTE "${link}")
    set(link "${CMAKE_INSTALL_PREFIX}/${link}")
  endif()
  if(NOT IS_ABSOLUTE "${target}")
    set(target "${CMAKE_INSTALL_PREFIX}/${target}")
  endif()
  get_filename_component(link_dir "${link}" DIRECTORY)
  file(RELATIVE_PATH relative "${link_dir}" "${target}")
  set(where "$ENV{DESTDIR}${link}")
  get_filename_component(where_dir "${where}" DIRECTORY)
  file(MAKE_DIRECTORY "${where_dir}")
  file(REMOVE "${where}")
  file(CREATE_LINK "${relative}" "${where}" SYMBOLIC)
  message(STATUS "Installing: ${where} -> ${relative}")
endfunction()
