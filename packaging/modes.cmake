# Modes that do not follow the umask of the build. Run by cpack twice:
#
# - Before it makes the package (CPACK_PRE_BUILD_SCRIPTS), on the staged files: the directories
#   that the installation made, which mkdir(2) gave the umask's mode, become 755. (The installed
#   files already have the modes install() gives them.)
# - After (CPACK_POST_BUILD_SCRIPTS, with CPACK_PACKAGE_FILES set), on the .deb: the three members
#   of its ar archive (debian-binary, control.tar.*, data.tar.*) carry the modes of the files
#   cpack wrote. Each header's mode field is set to 100644, as dpkg-deb writes it.
#
# The ar format: the magic "!<arch>\n", then per member a 60-byte header of text fields (name 16,
# time 12, owner 6, group 6, mode 8, size 10, "`\n") and the member, padded to an even length.
if(NOT DEFINED CPACK_PACKAGE_FILES)
  file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
  foreach(path IN LISTS staged)
    if(IS_DIRECTORY ${path} AND NOT IS_SYMLINK ${path})
      file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                     WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
  return()
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${package} packageSize)
  file(READ ${package} magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  set(at 8)
  while(at LESS packageSize)
    file(READ ${package} header OFFSET ${at} LIMIT 60)
    string(LENGTH "${header}" headerLength)
    if(NOT headerLength EQUAL 60 OR NOT header MATCHES "`\n$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${at}")
    endif()
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    math(EXPR modeAt "${at} + 40")
    execute_process(
      COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=\"$2\" conv=notrunc status=none"
              sh ${package} ${modeAt}
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${package}: could not set the mode of the member at byte ${at}")
    endif()
    math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
