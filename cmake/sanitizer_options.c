/* The default options of the sanitizer builds, compiled into each of their programs: every run of
 * one (ctest, a test's child process, a command typed by hand) gets them without any environment,
 * and ASAN_OPTIONS or UBSAN_OPTIONS still override them one by one. A program adds its own ASan
 * options with the compile definition QV_ASAN_PROGRAM_OPTIONS (":name=value..."). The sanitizer
 * runtimes look these functions up in the program, so they are exported. */
#ifndef QV_ASAN_PROGRAM_OPTIONS
#define QV_ASAN_PROGRAM_OPTIONS ""
#endif

__attribute__((visibility("default"))) const char* __asan_default_options(void);
__attribute__((visibility("default"))) const char* __ubsan_default_options(void);

const char* __asan_default_options(void) {
    return "detect_leaks=1:abort_on_error=1:strict_string_checks=1" QV_ASAN_PROGRAM_OPTIONS;
}

const char* __ubsan_default_options(void) {
    return "print_stacktrace=1:halt_on_error=1";
}
