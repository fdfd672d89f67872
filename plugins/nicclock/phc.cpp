#include "phc.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "device_check.h"
#include "failure.h"

namespace nicclock {
namespace {

// The /dev/ptpN index that the interface's driver reports, or -1 when the lookup failed.
int queryPhcIndex(const char* interfaceName, qverr_StatusRecord* status) {
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (sock < 0) {
        int err = errno;
        syslog(LOG_ERR, "Failed to open socket for interface %s errno: %d \"%s\"", interfaceName, err,
               strerror(err));
        NICCLOCK_REPORT(status, qverr_codePhcLookupFailed);
        return -1;
    }

    struct ethtool_ts_info info;
    memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GET_TS_INFO;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    // The kernel knows names of at most IFNAMSIZ - 1 characters; the zeroed field keeps the NUL.
    strncpy(request.ifr_name, interfaceName, IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&info);

    if (ioctl(sock, SIOCETHTOOL, &request) < 0) {
        int err = errno;
        syslog(LOG_ERR, "Failed to execute SIOCETHTOOL ioctl for interface %s errno: %d \"%s\"",
               interfaceName, err, strerror(err));
        NICCLOCK_REPORT(status, qverr_codePhcLookupFailed);
        close(sock);
        return -1;
    }
    close(sock);

    if (info.phc_index < 0) {
        int err = errno;
        syslog(LOG_ERR, "%s does not have a valid phc index. errno: %d \"%s\"", interfaceName, err,
               strerror(err));
        NICCLOCK_REPORT(status, qverr_codeNoPhc);
    }
    return info.phc_index;
}

} // namespace

clockid_t clockIdOf(int fd) {
    // Unsigned, so that no descriptor overflows; the bits are those of the signed formula.
    return static_cast<clockid_t>((~static_cast<unsigned>(fd)) * 8u + 3u);
}

PhcHandle openPhc(const char* interfaceName, qvkrmtk_OpenFn openFunc, qverr_StatusRecord* status) {
    int index = -1;
    if (status->code >= 0) {
        index = queryPhcIndex(interfaceName, status);
    }

    // Room for the prefix and any int, sign included.
    char path[sizeof "/dev/ptp-2147483648"];
    snprintf(path, sizeof path, "/dev/ptp%d", index);
    return openPhcPath(path, openFunc);
}

PhcHandle openPhcPath(const char* path, qvkrmtk_OpenFn openFunc) {
    char resolved[PATH_MAX];
    int fd = -1;
    switch (checkPtpClock(path, resolved)) {
    case DeviceCheck::refused:
        return PhcHandle{-1, 0};
    case DeviceCheck::unresolved:
        // errno says why, as a failed open would.
        break;
    case DeviceCheck::ptpClock:
        // The device opened by the path that was checked, never as the host's controlling
        // terminal, and not inherited by any program that the host starts.
        fd = openFunc(resolved, O_RDWR | O_NOCTTY | O_CLOEXEC);
        break;
    }
    if (fd < 0) {
        int err = errno;
        syslog(LOG_ERR, "Opening %s failed. errno: %d \"%s\"", path, err, strerror(err));
        return PhcHandle{-1, 0};
    }
    return PhcHandle{fd, clockIdOf(fd)};
}

void closePhc(const PhcHandle& phc, const char* operation, bool succeeded) {
    if (close(phc.fd) != 0 && succeeded) {
        int err = errno;
        syslog(LOG_WARNING, "close() returned non-zero value in %s. errno: %d \"%s\"", operation, err,
               strerror(err));
    }
}

} // namespace nicclock
