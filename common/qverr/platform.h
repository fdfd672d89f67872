// Processor-specific choices, fixed at compile time from the target processor.
#ifndef QVERR_PLATFORM_H
#define QVERR_PLATFORM_H

#if defined(__arm__)
#define QV_ARCH_ARM32 1
#define QV_WORD_BITS 32
#define QV_MULTIARCH_LIBDIR "/usr/lib/arm-linux-gnueabi"
#define QV_NATIVE_LIBDIR "/usr/lib"
#elif defined(__x86_64__)
#define QV_ARCH_X86_64 1
#define QV_WORD_BITS 64
#define QV_MULTIARCH_LIBDIR "/usr/lib/x86_64-linux-gnu"
#define QV_NATIVE_LIBDIR "/usr/lib64"
#else
#error "unsupported target processor: build for 32-bit ARM (__arm__) or x86-64"
#endif

#endif
