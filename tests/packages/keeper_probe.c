/* Loads a time keeper with dlopen, as qvkrmd does, and prints its interface version and its name:
 * "3 sysClock". Exit status 1 when the library or a function cannot be loaded.
 * Usage: keeper_probe LIBRARY */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: keeper_probe LIBRARY\n");
        return 2;
    }
    void* keeper = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (keeper == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    int32_t (*getAPIVersion)(void) = (int32_t(*)(void))dlsym(keeper, "qvkrmtk_getAPIVersion");
    void (*getName)(char*) = (void (*)(char*))dlsym(keeper, "qvkrmtk_getName");
    if (getAPIVersion == NULL || getName == NULL) {
        fprintf(stderr, "%s: no qvkrmtk_getAPIVersion or qvkrmtk_getName\n", argv[1]);
        return 1;
    }
    char name[64] = "";
    getName(name);
    printf("%d %s\n", (int)getAPIVersion(), name);
    dlclose(keeper);
    return 0;
}
