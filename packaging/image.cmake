# Makes the OCI image of a static build (cmake -P, run by the image target, as root): from
# scratch, the stripped PROGRAMS in /usr/sbin and nothing else (but /run and the link
# /var/run), ifpeer the entrypoint, saved as
# an OCI archive at OUTPUT. Nothing is pulled. The same programs give the same image digest:
# the image's times and its files' times are SOURCE_DATE_EPOCH (as the .deb's, from
# reproducible.cmake), and no label carries a build time. buildah writes an OCI layout, which
# is then archived as the release tarball is (sorted, owner 0, the same time), so that the
# archive itself is the same bytes too.
#
# buildah runs in a mount namespace of its own with a tmpfs over /run and /var/lib, so that
# its storage and run-time state go with it and nothing lands in the host's.
#
# Variables: WORK_DIR (scratch, emptied), OUTPUT, PROGRAMS, VERSION, SOURCE_URL, STRIP, TAR.
foreach(variable WORK_DIR OUTPUT PROGRAMS VERSION SOURCE_URL STRIP TAR)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "image.cmake: ${variable} is not set")
  endif()
endforeach()
find_program(BUILDAH_COMMAND buildah)
find_program(UNSHARE_COMMAND unshare)
if(NOT BUILDAH_COMMAND OR NOT UNSHARE_COMMAND)
  message(FATAL_ERROR "image.cmake: the image needs buildah (Debian package buildah) and unshare")
endif()

# Lists come joined by "|".
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")

include(${CMAKE_CURRENT_LIST_DIR}/reproducible.cmake)
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "image.cmake: no SOURCE_DATE_EPOCH, so the image would not be reproducible")
endif()

# The image's tree: the programs in /usr/sbin, an empty /run and /var/run a link to it, as on
# the host, so that a bind of the host's /run/netns there is the /var/run/netns/ that ifpeer
# reads.
file(REMOVE_RECURSE ${WORK_DIR})
set(root ${WORK_DIR}/root)
file(MAKE_DIRECTORY ${root}/usr/sbin ${root}/run ${root}/var ${WORK_DIR}/tmp)
file(CREATE_LINK ../run ${root}/var/run SYMBOLIC)
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME)
  execute_process(COMMAND ${STRIP} --strip-all -o ${root}/usr/sbin/${name} ${program}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "image.cmake: cannot strip ${program}")
  endif()
  file(CHMOD ${root}/usr/sbin/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                                GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
foreach(directory ${root}/usr ${root}/usr/sbin ${root}/run ${root}/var)
  file(CHMOD ${directory} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(REMOVE ${OUTPUT})

# $1 the layout, $2 the time, $3 the version, $4 the source address, $5 the tree.
set(script [=[
mount -t tmpfs -o mode=0755 ifpeer-image /run
mount -t tmpfs -o mode=0755 ifpeer-image /var/lib
layout=$1 time=$2 version=$3 source=$4 tree=$5
b() { "$BUILDAH" --storage-driver vfs "$@"; }
box=$(b from --name ifpeer-image scratch)
b copy --quiet --chown 0:0 "$box" "$tree" /
b config --entrypoint '["/usr/sbin/ifpeer"]' --cmd '' --env PATH=/usr/sbin \
    --label org.opencontainers.image.title=ifpeer \
    --label org.opencontainers.image.version="$version" \
    --label org.opencontainers.image.source="$source" \
    --label org.opencontainers.image.licenses=MIT \
    --label org.opencontainers.image.description="Network interface report that follows veth pairs across namespaces" \
    "$box"
b commit --quiet --format oci --disable-compression=false --timestamp "$time" --rm "$box" "oci:$layout:ifpeer:$version"
]=])
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${WORK_DIR}/tmp BUILDAH=${BUILDAH_COMMAND}
          ${UNSHARE_COMMAND} --mount --propagation private
          sh -ec "${script}" sh ${WORK_DIR}/layout $ENV{SOURCE_DATE_EPOCH} ${VERSION} ${SOURCE_URL} ${root}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "image.cmake: buildah could not make the image: ${failed}")
endif()

execute_process(
  COMMAND ${TAR} --create --format=gnu --sort=name --mtime=@$ENV{SOURCE_DATE_EPOCH} --owner=0
          --group=0 --numeric-owner --mode=u=rwX,go=rX --file=${OUTPUT}
          --directory=${WORK_DIR}/layout blobs index.json oci-layout
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "image.cmake: cannot archive the image's layout: ${failed}")
endif()
