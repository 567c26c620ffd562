# Run by cpack on the staged files, after they are installed and stripped
# and before they are packed: the compiler's .comment section is of no use
# in a released binary, and Debian's own packages leave it out.
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/imgspill")
foreach(binary ${binaries})
  execute_process(
    COMMAND "${CPACK_IMGSPILL_OBJCOPY}" --remove-section=.comment "${binary}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objcopy could not drop .comment from ${binary}")
  endif()
endforeach()
