# Applies our patches to libutp's utp_internal.cpp: every *.patch of a folder, in the
# order of their names, each exactly as written (no fuzz). A patch that does not apply
# stops the build with its name and patch's own account of the hunks that failed.
#
# Script mode (used by the tests):
#   cmake -DLIBUTP_SOURCE=<utp_internal.cpp> -DLIBUTP_PATCHES=<folder> -DLIBUTP_OUTPUT=<file> -P PatchLibutp.cmake

# Writes `output` from `source` with `patches` applied in the order given; `output` is
# written only when its text changes, so that a second configure rebuilds nothing.
function(velmora_patch_libutp source output)
  set(patches ${ARGN})
  if(NOT patches)
    message(FATAL_ERROR "libutp: no patches given for ${source}")
  endif()
  find_program(PATCH_EXECUTABLE patch)
  if(NOT PATCH_EXECUTABLE)
    message(FATAL_ERROR "The patch program is needed to correct libutp; run scripts/install-deps.sh")
  endif()

  set(work "${output}.patching")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${work}/utp_internal.cpp"
                  COMMAND_ERROR_IS_FATAL ANY)
  foreach(patch_file IN LISTS patches)
    # Rejected hunks are not kept: patch's own output names them.
    execute_process(
      COMMAND "${PATCH_EXECUTABLE}" --batch --forward --fuzz=0 --no-backup-if-mismatch
              --reject-file=- -p1 --directory "${work}" --input "${patch_file}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE patch_output ERROR_VARIABLE patch_output)
    if(NOT rc EQUAL 0)
      get_filename_component(patch_name "${patch_file}" NAME)
      string(STRIP "${patch_output}" patch_output)
      message(FATAL_ERROR
        "libutp: the patch ${patch_name} does not apply to ${source} "
        "(the patches before it applied): ${patch_output}\n"
        "Patch file: ${patch_file}")
    endif()
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${work}/utp_internal.cpp" "${output}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(GLOB patches "${LIBUTP_PATCHES}/*.patch")
  list(SORT patches)
  velmora_patch_libutp("${LIBUTP_SOURCE}" "${LIBUTP_OUTPUT}" ${patches})
endif()
