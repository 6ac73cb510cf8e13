# Firmware build: one image per build folder, chosen by BOARD (kestrel or wagtail).

set(BOARD "" CACHE STRING "Board to build: kestrel or wagtail")
set_property(CACHE BOARD PROPERTY STRINGS kestrel wagtail)
if(NOT BOARD MATCHES "^(kestrel|wagtail)$")
  message(FATAL_ERROR "BOARD must be kestrel or wagtail (use: cmake --preset kestrel|wagtail)")
endif()

# Size-optimised, sections for garbage collection, freestanding C++.
set(FW_COMMON_OPTIONS
  -Os -g
  -ffunction-sections -fdata-sections -fno-common
  -Wall -Wextra -Werror
  # No build paths in the image or objects, assertion file names included.
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
)
# Per-function frame sizes (.su) and call edges (.ci) beside each object, for
# the stack analysis (scripts/stack-report.sh); they leave the code unchanged.
set(FW_STACK_INFO_OPTIONS -fstack-usage -fcallgraph-info=su)
set(FW_CXX_OPTIONS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-unwind-tables -fno-asynchronous-unwind-tables
)

set(FW_DEFINES STM32F10X_HD USE_FULL_ASSERT=1)
if(BOARD STREQUAL "kestrel")
  list(APPEND FW_DEFINES BOARD_KESTREL=1 DEBUG_PRINT=2)
  set(FW_LINKER_MEMORY ${CMAKE_SOURCE_DIR}/Platform/linker/kestrel.ld)
else()
  list(APPEND FW_DEFINES BOARD_WAGTAIL=1 DEBUG_PRINT=1)
  set(FW_LINKER_MEMORY ${CMAKE_SOURCE_DIR}/Platform/linker/wagtail.ld)
endif()

set(FW_INCLUDES
  ${CMAKE_SOURCE_DIR}/User
  ${CMAKE_SOURCE_DIR}/BSP
  ${CMAKE_SOURCE_DIR}/Utility
  ${CMAKE_SOURCE_DIR}/Platform/cmsis
  ${CMAKE_SOURCE_DIR}/Platform/device
  ${CMAKE_SOURCE_DIR}/Platform/stdperiph/inc
  ${CMAKE_SOURCE_DIR}/Platform/rtt
)

# Every firmware translation unit gets the same flags.
function(fw_configure target)
  target_compile_options(${target} PRIVATE ${FW_COMMON_OPTIONS} ${FW_STACK_INFO_OPTIONS}
    $<$<COMPILE_LANGUAGE:CXX>:${FW_CXX_OPTIONS}>)
  target_compile_definitions(${target} PRIVATE ${FW_DEFINES})
  target_include_directories(${target} PRIVATE ${FW_INCLUDES})
endfunction()

# Links an image with the chip's memory script and emits .hex, .bin, .map and a size report.
function(fw_link_image target memory_script)
  target_link_options(${target} PRIVATE
    ${FW_COMMON_OPTIONS}
    -L${CMAKE_SOURCE_DIR}/Platform/linker -T${memory_script}
    -Wl,--gc-sections
    -Wl,-Map=$<TARGET_FILE_DIR:${target}>/${target}.map
    -Wl,--print-memory-usage
    -Wl,--build-id=none)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    ${memory_script} ${CMAKE_SOURCE_DIR}/Platform/linker/stm32f103ve.ld
    ${CMAKE_SOURCE_DIR}/Platform/linker/stm32f103c8.ld ${CMAKE_SOURCE_DIR}/Platform/linker/stm32f10x_sections.ld)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${target}> $<TARGET_FILE_DIR:${target}>/${target}.hex
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> $<TARGET_FILE_DIR:${target}>/${target}.bin
    COMMAND ${CMAKE_SIZE} -A -d $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_SIZE} -B -d $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

add_subdirectory(Platform)

# One object library per module; the image is linked from exactly these objects.
set(FW_MODULES
  User/main User/demo User/stm32f10x_it
  BSP/bsp_io BSP/serial1 BSP/serial2 BSP/serial3
  Utility/soft_timer Utility/blink Utility/key Utility/debug
)
if(BOARD STREQUAL "kestrel")
  list(APPEND FW_MODULES BSP/can)
  # Object modules of the large-board configuration that neither image links.
  set(FW_EXTRA_MODULES BSP/voltout Utility/tool)
endif()

set(FW_IMAGE_OBJECTS)
foreach(module IN LISTS FW_MODULES FW_EXTRA_MODULES)
  get_filename_component(name ${module} NAME)
  add_library(mod_${name} OBJECT ${module}.cpp)
  fw_configure(mod_${name})
  if(module IN_LIST FW_MODULES)
    list(APPEND FW_IMAGE_OBJECTS $<TARGET_OBJECTS:mod_${name}>)
  endif()
endforeach()

set(IMAGE ${BOARD})
add_executable(${IMAGE} ${FW_IMAGE_OBJECTS} $<TARGET_OBJECTS:fw_startup>)
set_target_properties(${IMAGE} PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX)
target_link_libraries(${IMAGE} PRIVATE fw_platform)
fw_link_image(${IMAGE} ${FW_LINKER_MEMORY})

# For GDB from any folder: the image, and where its sources are (the image
# names them relative to the checkout). `gdb-multiarch -x build/kestrel/kestrel.gdbinit`.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/${IMAGE}.gdbinit CONTENT
"# Written by the build: the ${IMAGE} image and its sources, from any folder.
file \"${CMAKE_BINARY_DIR}/${IMAGE}.elf\"
directory ${CMAKE_SOURCE_DIR}
")

# Deliverable object modules, under build/kestrel/objects/.
if(BOARD STREQUAL "kestrel")
  set(FW_DELIVERED_OBJECTS main:main debug:debug serial3:serial3 voltout:voltout tool:tool)
  set(delivered_files)
  foreach(pair IN LISTS FW_DELIVERED_OBJECTS)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 module)
    list(GET pair 1 file)
    set(out ${CMAKE_BINARY_DIR}/objects/${file}.o)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/objects
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:mod_${module}> ${out}
      DEPENDS $<TARGET_OBJECTS:mod_${module}>
      COMMENT "Object module objects/${file}.o"
      VERBATIM)
    list(APPEND delivered_files ${out})
  endforeach()
  add_custom_target(object_modules ALL DEPENDS ${delivered_files})

  # Small images that the virtual board's tests run (bench self-tests, module
  # tests); a tree without its tests builds the firmware alone.
  if(EXISTS ${CMAKE_SOURCE_DIR}/tests/images/CMakeLists.txt)
    add_subdirectory(tests/images)
  endif()
endif()
