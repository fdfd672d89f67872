# Cross build for 32-bit ARM (armel, soft float) with Debian's arm-linux-gnueabi toolchain.
# Tests run under qemu-user; Boost comes from the armel sysroot made by scripts/install-deps.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

if(NOT DEFINED QV_ARMEL_SYSROOT)
  if(DEFINED ENV{QV_ARMEL_SYSROOT})
    set(QV_ARMEL_SYSROOT $ENV{QV_ARMEL_SYSROOT})
  else()
    set(QV_ARMEL_SYSROOT /opt/qvkit/armel-sysroot)
  endif()
endif()
set(QV_ARMEL_LIBDIR ${QV_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi ${QV_ARMEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(Boost_ROOT ${QV_ARMEL_SYSROOT}/usr)
set(Boost_NO_SYSTEM_PATHS ON)
set(Boost_INCLUDE_DIR ${QV_ARMEL_SYSROOT}/usr/include)
set(Boost_LIBRARY_DIR ${QV_ARMEL_LIBDIR})
set(CMAKE_BUILD_RPATH ${QV_ARMEL_LIBDIR})

# qemu-arm finds the ARM loader and C library under QEMU_LD_PREFIX; Boost's shared objects through
# the rpath above. The wrapper sets both so that ctest can run ARM binaries directly.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu-arm-run.sh)
