#include "max_adjustment.h"

#include "jsonz/reader.h"
#include "locations/kronel_locations.h"
#include "qvsysq/stdpath_util.h"

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

namespace sysclock {

std::string locateEtherCatConfig(const KronelLocations& locations) {
    return qvJoinPath(locations.timeReferenceDir(), "EtherCAT.json");
}

void applyMaxAdjustmentConfig(const std::string& path, int32_t& maxCorrection, qverr_StatusRecord* status) {
    // A file without a size to read by (a directory, a FIFO) counts as not found: reading by its
    // end position could end as a failed allocation.
    const qvsysq::SizedFile opened = qvsysq::openSizedFile(path.c_str(), "r");
    if (opened.stream == nullptr) {
        syslog(LOG_INFO, "Max timekeeper adjustment file not found, using a default value of %d",
               maxCorrection);
        return;
    }
    // size_t holds every file size, and the + 1 for the terminating zero, without wrap.
    char* text = static_cast<char*>(std::calloc(opened.size + 1, 1));
    if (text == nullptr) {
        syslog(LOG_ERR, "memory allocation failed, unable to read ecat config file");
        qverr_raise(status, qvapalerr_memoryFull);
        std::fclose(opened.stream);
        return;
    }
    // A short read ends the text behind what was read; the lookup sees only that part.
    const size_t got = std::fread(text, 1, opened.size, opened.stream);
    text[got] = '\0';
    maxCorrection =
        jsonz_getDecimalInt(jsonz_findMember(text, "maxTKAdjustmentNsPerSecond"), maxCorrection, nullptr);
    syslog(LOG_INFO, "Changing max timekeeper adjustment to %d", maxCorrection);
    std::fclose(opened.stream);
    std::free(text);
}

} // namespace sysclock
