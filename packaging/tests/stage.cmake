# Fixture steps of packaging_tests (cmake -P): STEP=install installs the
# build into STAGE/prefix, STEP=deb makes the Debian package in STAGE/deb
# (gzip: the test's package is read once, not shipped).
foreach(v BUILD STAGE STEP)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "stage.cmake: ${v} not given")
  endif()
endforeach()
if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${STAGE}/prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${STAGE}/prefix
                  RESULT_VARIABLE rc OUTPUT_QUIET)
elseif(STEP STREQUAL "deb")
  file(REMOVE_RECURSE ${STAGE}/deb)
  execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD}/CPackConfig.cmake -G DEB -B ${STAGE}/deb
                          -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip
                  WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE rc OUTPUT_QUIET)
else()
  message(FATAL_ERROR "stage.cmake: unknown STEP ${STEP}")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "stage.cmake: ${STEP} failed (${rc})")
endif()
