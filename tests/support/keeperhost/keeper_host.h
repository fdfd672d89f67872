/* The keeper host of the tests: loads a time keeper the way the daemon does, installs clock hooks
 * through the setters it exports, initialises it and brings the status record's reallocation, as
 * a daemon would. In C and free of allocation of its own (beyond the loader's), so that the
 * allocation sweeps' C host can use it as well as the C++ test host and the fuzz targets. */
#ifndef QVKEEPERHOST_KEEPER_HOST_H
#define QVKEEPERHOST_KEEPER_HOST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qvkrmtk_exports.h"

#ifdef __cplusplus
extern "C" {
#endif

/* dlopen(path, RTLD_NOW | RTLD_LOCAL). On failure returns null and copies dlerror's text (or
 * "unknown error") into why, cut to size bytes with its NUL. */
void* qvkh_load(const char* path, char* why, size_t size);

/* The keeper's export of that name, looked up in the keeper's library only, or null. */
void* qvkh_function(void* keeper, const char* name);

/* The hooks of a keeper's system call table (qvkrmtk_exports.h); a null entry is left as it is. */
typedef qvkrmtk_Hooks qvkh_Hooks;

/* Installs every non-null hook whose setter the keeper exports; returns how many it installed. */
int qvkh_installHooks(void* keeper, const qvkh_Hooks* hooks);

/* qvkrmtk_initializeWithPluginConfig(config, status) when config is not null, else
 * qvkrmtk_initialize(status). False, and nothing called, when the keeper lacks that function. */
bool qvkh_initialize(void* keeper, const char* config, qverr_StatusRecord* status);

/* A host's reallocation function by the record contract: newSize 0 frees the buffer; a size not
 * above the capacity changes nothing; a larger one keeps the document ("{}" in a new buffer),
 * fills the rest with zeros and puts 'J' in the last byte. False, the record unchanged, when the
 * size cannot hold the document and its NUL or the allocation fails. */
bool qvkh_reallocRecord(qverr_StatusRecord* record, uint32_t newSize);

#ifdef __cplusplus
}
#endif

#endif
