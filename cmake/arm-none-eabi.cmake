# Cross toolchain for the Cortex-M3 targets: Debian's gcc-arm-none-eabi with
# picolibc. Its formatter is integer-only (wagtail's trace prints no
# floating point) and keeps no state in RAM; the images set up no
# thread-local storage (the linker script refuses any).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(ARM_GCC arm-none-eabi-gcc REQUIRED)
find_program(ARM_GXX arm-none-eabi-g++ REQUIRED)
set(CMAKE_C_COMPILER ${ARM_GCC})
set(CMAKE_CXX_COMPILER ${ARM_GXX})
set(CMAKE_ASM_COMPILER ${ARM_GCC})
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(CMAKE_SIZE arm-none-eabi-size REQUIRED)
# Archives of link-time-optimised objects need the compiler's plugin for
# their symbol index; the wrappers work for plain objects as well.
find_program(CMAKE_AR arm-none-eabi-gcc-ar REQUIRED)
find_program(CMAKE_RANLIB arm-none-eabi-gcc-ranlib REQUIRED)

# Probe the compiler with a static library; a full link needs our start-up code.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CPU_FLAGS "-mcpu=cortex-m3 -mthumb")
# With the compile flags, which the link is given as well (a specs file
# must not come twice): the macro also picks the integer formatter there.
# The library's release build: its memory functions move words, not bytes
# (the test images' start-up clears RAM with its memset; the firmware
# images bring their own).
set(LIBC_FLAGS "--specs=picolibc.specs --picolibc-buildtype=release -DPICOLIBC_INTEGER_PRINTF_SCANF")
set(CMAKE_C_FLAGS_INIT "${CPU_FLAGS} ${LIBC_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${CPU_FLAGS} ${LIBC_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${CPU_FLAGS} -nostartfiles")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
