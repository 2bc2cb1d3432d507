# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it makes the package: the time of every member
# of the package comes from SOURCE_DATE_EPOCH. When the environment does not set it, it is the
# time of the last commit; outside a git checkout, the date of the changelog's latest entry.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  # Each source below gives a number of seconds, or anything else when it fails.
  set(epoch "")
  find_program(IFPEER_GIT_COMMAND git)
  if(IFPEER_GIT_COMMAND)
    execute_process(
      COMMAND ${IFPEER_GIT_COMMAND} -C ${CMAKE_CURRENT_LIST_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    # The trailer line of the latest entry: " -- NAME <ADDRESS>  DATE".
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" changelogDate "${trailer}")
    execute_process(COMMAND date -u -d "${changelogDate}" +%s
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(WARNING "SOURCE_DATE_EPOCH is not set and neither git nor the changelog gives a time: "
                    "the package members carry the time of the build")
  else()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()
