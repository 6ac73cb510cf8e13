# Configures (once) and builds both firmware presets; run by the host build.
foreach(board kestrel wagtail)
  if(NOT EXISTS ${SOURCE_DIR}/build/${board}/CMakeCache.txt)
    execute_process(COMMAND ${CMAKE_COMMAND} --preset ${board}
      WORKING_DIRECTORY ${SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build --preset ${board}
    WORKING_DIRECTORY ${SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
