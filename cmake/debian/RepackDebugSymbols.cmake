# CPack post-build script (CPACK_POST_BUILD_SCRIPTS): mends the -dbgsym
# packages CPack 3.25 writes. Their md5sums name each file by its path in
# CPack's staging folder instead of its path in the package, and they have no
# documentation folder; Debian's own debug packages point
# /usr/share/doc/<package>-dbgsym at the folder of the package they belong
# to, whose copyright covers them. Each .ddeb is unpacked, given relative
# md5sums and that link, and packed again.
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package_file MATCHES "\\.ddeb$")
    continue()
  endif()
  get_filename_component(folder "${package_file}" DIRECTORY)
  set(tree "${folder}/dbgsym-repack")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package_file}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb -f "${package_file}" Package Depends
                  OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "Package: ([^\n]+)-dbgsym" ignored "${fields}")
  set(owner "${CMAKE_MATCH_1}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${owner}" "${tree}/usr/share/doc/${owner}-dbgsym" SYMBOLIC)
  file(GLOB_RECURSE files RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK "${tree}/${file}")
      file(MD5 "${tree}/${file}" sum)
      string(APPEND sums "${sum}  ${file}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${tree}" "${package_file}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
