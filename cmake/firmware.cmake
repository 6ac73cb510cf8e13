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
  # No build paths in the image or objects, assertion file names included
  # (apart, so that a module can name its files shorter still).
  "-fdebug-prefix-map=${CMAKE_SOURCE_DIR}/=" "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/="
)
# Per-function frame sizes (.su) and call edges (.ci) beside each object, for
# the stack analysis (scripts/stack-report.sh); they leave the code unchanged.
set(FW_STACK_INFO_OPTIONS -fstack-usage -fcallgraph-info=su)
# The images are optimised at link time where the firmware meets the
# peripheral library: the library's operations are inlined or specialised
# where the firmware calls them with constant arguments, so that the checks
# those arguments pass fold away (every check stays compiled in;
# Platform/linkage/linkage.h keeps the firmware's named operations whole).
# One partition: one code-generation unit, the same local names
# (.lto_priv.N) and the same code on every build.
set(FW_LTO_OPTIONS -flto -flto-partition=one)
# Library operations that something outside the image's code calls by name
# keep a global symbol with their own, fully checked code, whatever the
# optimiser does at the firmware's call sites: the board tests and a
# debugger call TIM_ClearITPendingBit with a bad argument to see a failed
# check reported, and wagtail's memcpy to see a bus fault. The others are
# the optimiser's; the link map shows the ones it kept.
set(FW_CALLED_BY_NAME TIM_ClearITPendingBit memcpy)
if(BOARD STREQUAL "wagtail")
  # The board tests check the image's own memory functions on wagtail, all
  # four, whether the image's code uses them or not.
  list(APPEND FW_CALLED_BY_NAME memmove memset memchr)
endif()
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
  ${CMAKE_SOURCE_DIR}/Platform/linkage
)

# Every firmware translation unit gets the same flags. With LTO, the unit
# is compiled to the optimiser's intermediate form for the image's link
# (fw_link_image ... LTO), which then writes the frame sizes and call graph
# of the code it generates; without, it is a plain object.
function(fw_configure target)
  cmake_parse_arguments(C "LTO" "" "" ${ARGN})
  if(C_LTO)
    set(stage_options ${FW_LTO_OPTIONS})
  else()
    set(stage_options ${FW_STACK_INFO_OPTIONS})
  endif()
  target_compile_options(${target} PRIVATE ${FW_COMMON_OPTIONS} ${stage_options}
    $<$<COMPILE_LANGUAGE:CXX>:${FW_CXX_OPTIONS}>)
  target_compile_definitions(${target} PRIVATE ${FW_DEFINES})
  target_include_directories(${target} PRIVATE ${FW_INCLUDES})
endfunction()

# Links an image with the chip's memory script and emits .hex, .bin, .map and a size report.
#   fw_link_image(<target> <memory script> [LTO])
# With LTO, the code generation runs in the link; its frame sizes and call
# graph land beside the image as <target>.ltrans0.ltrans.su and .ci.
function(fw_link_image target memory_script)
  cmake_parse_arguments(L "LTO" "" "" ${ARGN})
  if(L_LTO)
    set(lto_options ${FW_LTO_OPTIONS} ${FW_STACK_INFO_OPTIONS}
      -dumpdir $<TARGET_FILE_DIR:${target}>/${target}.)
    foreach(symbol IN LISTS FW_CALLED_BY_NAME)
      list(APPEND lto_options -Wl,--require-defined=${symbol})
    endforeach()
    set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES
      $<TARGET_FILE_DIR:${target}>/${target}.ltrans0.ltrans.su $<TARGET_FILE_DIR:${target}>/${target}.ltrans0.ltrans.ci)
  endif()
  target_link_options(${target} PRIVATE
    ${FW_COMMON_OPTIONS} ${lto_options}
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

# The image's modules. Those that call the peripheral library go through
# the link-time optimiser, where the checks of the calls they make fold; the
# engines, the application and the console call only the firmware's named
# operations and stay plain objects: GDB (13) finds a link-time-optimised
# module's private variables only as <artificial>, not by their file
# ('soft_timer.cpp'::tickCnt).
set(FW_LTO_MODULES User/main User/stm32f10x_it BSP/bsp_io BSP/serial1 BSP/serial2 BSP/serial3)
set(FW_PLAIN_MODULES User/demo Utility/soft_timer Utility/blink Utility/key Utility/debug)
if(BOARD STREQUAL "kestrel")
  list(APPEND FW_LTO_MODULES BSP/can)
  # Object modules of the large-board configuration, delivered as plain
  # objects (what a linker without the optimiser takes): three the image
  # links, two it does not.
  set(FW_DELIVERED_MODULES User/main Utility/debug BSP/serial3 BSP/voltout Utility/tool)
endif()

# lto_<name>: for the image's link; mod_<name>: plain objects, the image's
# and the delivered ones.
set(FW_IMAGE_OBJECTS)
foreach(module IN LISTS FW_LTO_MODULES)
  get_filename_component(name ${module} NAME)
  add_library(lto_${name} OBJECT ${module}.cpp)
  fw_configure(lto_${name} LTO)
  list(APPEND FW_IMAGE_OBJECTS $<TARGET_OBJECTS:lto_${name}>)
endforeach()
set(plain_modules ${FW_PLAIN_MODULES} ${FW_DELIVERED_MODULES})
list(REMOVE_DUPLICATES plain_modules)
foreach(module IN LISTS plain_modules)
  get_filename_component(name ${module} NAME)
  add_library(mod_${name} OBJECT ${module}.cpp)
  fw_configure(mod_${name})
  if(module IN_LIST FW_PLAIN_MODULES)
    list(APPEND FW_IMAGE_OBJECTS $<TARGET_OBJECTS:mod_${name}>)
  endif()
endforeach()

set(IMAGE ${BOARD})
add_executable(${IMAGE} ${FW_IMAGE_OBJECTS} $<TARGET_OBJECTS:fw_startup> $<TARGET_OBJECTS:fw_memory>
  $<$<TARGET_EXISTS:fw_rtt>:$<TARGET_OBJECTS:fw_rtt>>)
set_target_properties(${IMAGE} PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX)
target_link_libraries(${IMAGE} PRIVATE fw_peripherals_lto)
fw_link_image(${IMAGE} ${FW_LINKER_MEMORY} LTO)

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
