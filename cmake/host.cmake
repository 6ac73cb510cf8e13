# Host build: unit tests of the hardware-free modules, the virtual board and
# the board tests that boot the real images on it. Everything here runs under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
# VBOARD_RELEASE (preset vboard-release) builds what users install instead:
# the vboard tool, optimised and without sanitizers, and the two images;
# no test is configured and nothing under tests/ is needed.
option(VBOARD_RELEASE "Build the vboard tool for users: no sanitizers, no tests" OFF)

if(VBOARD_RELEASE)
  add_compile_options(-Wall -Wextra)
else()
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)

  set(HOST_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(-Wall -Wextra -Werror ${HOST_SANITIZERS})
  add_link_options(${HOST_SANITIZERS})
endif()

# The firmware images, built through their own presets so that the board
# tests always boot what `cmake --build --preset kestrel|wagtail` produces.
add_custom_target(firmware_images ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/build-images.cmake
  COMMENT "Building the kestrel and wagtail images"
  USES_TERMINAL VERBATIM)

set(KESTREL_ELF ${CMAKE_SOURCE_DIR}/build/kestrel/kestrel.elf)
set(WAGTAIL_ELF ${CMAKE_SOURCE_DIR}/build/wagtail/wagtail.elf)
set(TEST_IMAGE_DIR ${CMAKE_SOURCE_DIR}/build/kestrel/test-images)

# A GoogleTest executable over firmware sources compiled for the host.
#   add_host_test(<name> SOURCES <test files> FIRMWARE <firmware sources relative to the tree>)
function(add_host_test name)
  cmake_parse_arguments(T "" "" "SOURCES;FIRMWARE;DEFINES" ${ARGN})
  list(TRANSFORM T_FIRMWARE PREPEND ${CMAKE_SOURCE_DIR}/)
  add_executable(${name} ${T_SOURCES} ${T_FIRMWARE})
  target_include_directories(${name} PRIVATE
    ${CMAKE_SOURCE_DIR}/Utility ${CMAKE_SOURCE_DIR}/BSP ${CMAKE_SOURCE_DIR}/User
    ${CMAKE_SOURCE_DIR}/Platform/rtt ${CMAKE_SOURCE_DIR}/Platform/linkage
    ${CMAKE_SOURCE_DIR}/tests/host/support)
  target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()

# The virtual board. The library builds in vboard-lib/ so that the command
# line can be build/host/vboard.
add_subdirectory(vboard vboard-lib)

# `cmake --install <build folder> --prefix P`: P/bin/vboard, and the images
# as the firmware presets built them (build/kestrel, build/wagtail; the
# firmware_images target above builds them with this tree) in
# P/share/birdboards/.
include(GNUInstallDirs)
install(TARGETS vboard_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(INSTALLED_IMAGES)
foreach(board kestrel wagtail)
  foreach(ext elf hex bin)
    list(APPEND INSTALLED_IMAGES ${CMAKE_SOURCE_DIR}/build/${board}/${board}.${ext})
  endforeach()
endforeach()
install(CODE "
  foreach(image ${INSTALLED_IMAGES})
    if(NOT EXISTS \${image})
      message(FATAL_ERROR \"\${image} is missing: build this tree first (its firmware_images target builds the images)\")
    endif()
  endforeach()")
install(FILES ${INSTALLED_IMAGES} DESTINATION ${CMAKE_INSTALL_DATADIR}/birdboards)

if(VBOARD_RELEASE)
  return()
endif()

# Unit tests, the virtual board's self-tests on small images, and the board
# tests that boot the real images.
add_subdirectory(tests/host)
add_subdirectory(tests/bench)
add_subdirectory(tests/board)
add_subdirectory(tests/timelines)
add_subdirectory(tests/scenarios)
add_subdirectory(tests/release)
add_subdirectory(tests/image)
add_subdirectory(tests/stack)
