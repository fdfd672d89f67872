#!/usr/bin/env bash
# Runs an ARM (armel) program under qemu-user with the cross toolchain's C library and the armel
# sysroot's Boost libraries.
sysroot="${QV_ARMEL_SYSROOT:-/opt/qvkit/armel-sysroot}"
export QEMU_LD_PREFIX=/usr/arm-linux-gnueabi
export LD_LIBRARY_PATH="${LD_LIBRARY_PATH:+$LD_LIBRARY_PATH:}$sysroot/usr/lib/arm-linux-gnueabi"
exec qemu-arm "$@"
