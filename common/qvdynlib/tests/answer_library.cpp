// A tiny shared library for the loader tests: one function to find, and one symbol whose address
// is null, which dlsym returns without any error text.
extern "C" __attribute__((visibility("default"))) int qvdynlib_test_answer() {
    return 42;
}

asm(".globl qvdynlib_test_null\n"
    ".set qvdynlib_test_null, 0\n");
