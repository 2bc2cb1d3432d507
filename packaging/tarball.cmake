# Makes the release tarball of a static build (cmake -P, run by the tarball target):
#
#   TOP/PROGRAM...   each of PROGRAMS, stripped
#   TOP/PAGE...      each manual page of MANPAGES, as it is in the source
#   TOP/LICENSE
#   TOP/FILE...      each of FILES (paths in the source), at the same path, so that README's
#                    links to them hold in the tarball too
#   TOP/README       README.md's opening and its sections named in README_SECTIONS: those a
#                    node's user reads, none of the build's
#
# The same sources give the same bytes in any folder, at any time, under any umask: the members
# are sorted by name, owned by 0:0 without names, their modes 755 for directories and programs
# and 644 for the rest whatever the umask made, their times SOURCE_DATE_EPOCH (as the .deb's,
# from reproducible.cmake), and gzip stores neither a name nor a time.
#
# Variables: SOURCE_DIR, WORK_DIR (scratch, emptied), OUTPUT, TOP, PROGRAMS, MANPAGES,
# README_SECTIONS (section titles), FILES, STRIP (the strip command), TAR, GZIP.
foreach(variable SOURCE_DIR WORK_DIR OUTPUT TOP PROGRAMS MANPAGES STRIP TAR GZIP)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "tarball.cmake: ${variable} is not set")
  endif()
endforeach()

# Lists come joined by "|".
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
string(REPLACE "|" ";" MANPAGES "${MANPAGES}")
string(REPLACE "|" ";" README_SECTIONS "${README_SECTIONS}")
string(REPLACE "|" ";" FILES "${FILES}")

include(${CMAKE_CURRENT_LIST_DIR}/reproducible.cmake)
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "tarball.cmake: no SOURCE_DATE_EPOCH, so the tarball would not be reproducible")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "tarball.cmake: ${command}: ${failed}")
  endif()
endfunction()

set(stage ${WORK_DIR}/${TOP})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${stage})
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME)
  run(${STRIP} --strip-all -o ${stage}/${name} ${program})
endforeach()
foreach(page IN LISTS MANPAGES)
  file(COPY ${page} DESTINATION ${stage})
endforeach()
file(COPY ${SOURCE_DIR}/LICENSE DESTINATION ${stage})
foreach(file IN LISTS FILES)
  get_filename_component(folder ${file} DIRECTORY)
  file(COPY ${SOURCE_DIR}/${file} DESTINATION ${stage}/${folder})
endforeach()

# The excerpt: every line before the first "## " heading, then the sections asked for, each up
# to the next "## " heading. awk keeps the lines as they are, semicolons too, which a CMake
# list would split.
list(JOIN README_SECTIONS "\n" sections)
file(WRITE ${WORK_DIR}/sections "${sections}\n")
file(WRITE ${WORK_DIR}/excerpt.awk [=[
FNR == NR { wanted[$0] = 1; next }
/^## / { seen = 1; keep = (substr($0, 4) in wanted) }
!seen || keep { print }
]=])
run(awk -f ${WORK_DIR}/excerpt.awk ${WORK_DIR}/sections ${SOURCE_DIR}/README.md
    OUTPUT_FILE ${stage}/README)

run(${TAR} --create --format=gnu --sort=name --mtime=@$ENV{SOURCE_DATE_EPOCH} --owner=0 --group=0
    --numeric-owner --mode=u=rwX,go=rX --file=${WORK_DIR}/tarball.tar --directory=${WORK_DIR}
    ${TOP})
run(${GZIP} -9n INPUT_FILE ${WORK_DIR}/tarball.tar OUTPUT_FILE ${OUTPUT})
