#include "max_adjustment.h"

#include "jsonz/reader.h"
#include "locations/kronel_locations.h"
#include "qvsysq/load_time.h"
#include "qvsysq/stdpath_util.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sys/stat.h>
#include <syslog.h>

namespace sysclock {

namespace {

std::string locateEtherCatConfig() {
    // An exception leaving a static initialiser would end the daemon inside dlopen; without a
    // path the keeper keeps its built-in maximum.
    try {
        const KronelLocations locations(false);
        return qvJoinPath(locations.timeReferenceDir(), "EtherCAT.json");
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "unable to locate EtherCAT.json: %s", error.what());
    } catch (...) {
        syslog(LOG_ERR, "unable to locate EtherCAT.json");
    }
    return std::string();
}

void logNotFound(int32_t maxCorrection) {
    syslog(LOG_INFO, "Max timekeeper adjustment file not found, using a default value of %d", maxCorrection);
}

// Opens path as a stream for reading, or gives null. The open does not wait for a FIFO's writer,
// which would hang the daemon's initialisation. A directory is no file: disk file systems report
// end positions up to LLONG_MAX for one, which would end as a failed allocation.
std::FILE* openForReading(const std::string& path) {
    std::FILE* file = qvsysq::openWithoutWaiting(path.c_str(), "r");
    struct stat info;
    if (file != nullptr && (::fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode))) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// The size from the end position, or -1 when it cannot be determined: the stream cannot seek
// (a FIFO) or the size does not fit a long (2 GiB and more with a 32-bit long).
long streamSize(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        return -1;
    }
    return size;
}

} // namespace

// Load-time steps, in definition order within this file: the path first, whose locations model
// builds the standard-directory table on its way, then the table build every deliverable makes.
const std::string etherCatConfigPath = locateEtherCatConfig();

namespace {
const struct TableAtLoad {
    TableAtLoad() { qvsysq::buildTableAtLoad(); }
} tableAtLoad;
} // namespace

void applyMaxAdjustmentConfig(const std::string& path, int32_t& maxCorrection, qverr_StatusRecord* status) {
    std::FILE* file = openForReading(path);
    if (file == nullptr) {
        logNotFound(maxCorrection);
        return;
    }
    const long size = streamSize(file);
    if (size < 0) {
        logNotFound(maxCorrection);
        std::fclose(file);
        return;
    }
    // size_t holds every non-negative long, and the + 1 for the terminating zero, without wrap.
    const size_t length = static_cast<size_t>(size);
    char* text = static_cast<char*>(std::calloc(length + 1, 1));
    if (text == nullptr) {
        syslog(LOG_ERR, "memory allocation failed, unable to read ecat config file");
        qverr_raise(status, qvapalerr_memoryFull);
        std::fclose(file);
        return;
    }
    // A short read leaves zeros behind what was read; the lookup sees only that part.
    (void)std::fread(text, 1, length, file);
    maxCorrection =
        jsonz_getDecimalInt(jsonz_findMember(text, "maxTKAdjustmentNsPerSecond"), maxCorrection, nullptr);
    syslog(LOG_INFO, "Changing max timekeeper adjustment to %d", maxCorrection);
    std::fclose(file);
    std::free(text);
}

} // namespace sysclock
