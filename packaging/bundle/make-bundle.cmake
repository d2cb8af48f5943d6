# Run by cpack after the device .deb (CPACK_POST_BUILD_SCRIPTS): the device
# bundle, one archive with a folder of its own that holds the installer,
# the INSTALL text and the installed tree under files/:
#   <name>/install.sh  <name>/INSTALL  <name>/files/usr/bin/TARVOVoIP ...
set(name ${CPACK_INTERCOM_BUNDLE_NAME})
set(stage ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/bundle)
set(top ${stage}/${name})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${top})

execute_process(
  COMMAND ${CPACK_INTERCOM_CMAKE} -E env DESTDIR=${top}/files
    ${CPACK_INTERCOM_CMAKE} --install ${CPACK_INTERCOM_BUILD_DIR} --component device --strip
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

file(COPY ${CPACK_INTERCOM_BUNDLE_GEN}/install.sh DESTINATION ${top}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The file list of INSTALL: every file, and the folders that hold nothing.
file(GLOB_RECURSE paths RELATIVE ${top}/files LIST_DIRECTORIES true ${top}/files/*)
list(SORT paths)
set(listing "")
foreach(path IN LISTS paths)
  if(IS_DIRECTORY ${top}/files/${path})
    file(GLOB inside ${top}/files/${path}/*)
    if(NOT inside)
      string(APPEND listing "  /${path}/  (the working directory)\n")
    endif()
  else()
    string(APPEND listing "  /${path}\n")
  endif()
endforeach()
file(READ ${CPACK_INTERCOM_BUNDLE_GEN}/INSTALL text)
string(REPLACE "@FILE_LIST@\n" "${listing}" text "${text}")
file(WRITE ${top}/INSTALL "${text}")

execute_process(
  COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner -cf - -C ${stage} ${name}
  COMMAND gzip -9 -n
  OUTPUT_FILE ${CPACK_PACKAGE_DIRECTORY}/${name}.tar.gz
  COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Device bundle: ${CPACK_PACKAGE_DIRECTORY}/${name}.tar.gz")
