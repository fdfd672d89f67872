/* The relocation library's interface: a library with the soname QVRELOCATIONS_SONAME that defines
 * get_relocated_dir moves standard directories of every QV-Kronel deliverable that loads it.
 *
 * While a deliverable starts, it loads the library (if the dynamic loader finds it), asks it once
 * about each standard directory name, in this order: prefixdir, execprefixdir, bindir, sbindir,
 * libdir, lib32dir, lib64dir, nativelibdir, multiarchlibdir, libexecdir, sharedstatedir,
 * datarootdir, datadir, sysconfdir, localstatedir, runstatedir, includedir, docdir, initddir; then it
 * closes the library again. */
#ifndef QVRELOCATIONS_H
#define QVRELOCATIONS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The name the deliverables load the library by (dlopen, RTLD_NOW | RTLD_GLOBAL). */
#define QVRELOCATIONS_SONAME "libqvrelocations.so.0"

/* The size of the buffer that get_relocated_dir receives. */
#define QVRELOCATIONS_BUFFER_SIZE 255

/* Marks the library's definition of get_relocated_dir as exported. */
#define QVRELOCATIONS_EXPORT __attribute__((visibility("default")))

/* Asked once for each directory name. Returns a positive number with the new NUL-terminated path in
 * buffer (at most size - 1 bytes are kept), 0 to keep the current path (buffer is not read), or a
 * negative number for a failure: then no further name is asked, and every directory query of the
 * deliverable falls back to its built-in value with a warning in the system log. Must not throw. */
int get_relocated_dir(const char* name, char* buffer, int size);

/* The pointer type, for a host that resolves the function with dlsym. */
typedef int (*qvrelocations_GetRelocatedDirFn)(const char* name, char* buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
