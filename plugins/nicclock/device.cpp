/*
 * Hands one operation a clock device, either the descriptor kept in state or a fresh one, and
 * decides who closes it. kept_ marks that ownership: state owns a kept descriptor, which outlives
 * the object, while the destructor closes one that is not kept. A kept descriptor is taken only
 * while the status holds no error. release() also clears the cross-timestamp memory, so a reopened
 * device starts without it.
 */
#include "device.h"

#include <errno.h>
#include <fcntl.h>

namespace nicclock {

void releaseKeptDevice(const char* operation, bool succeeded) {
    if (state.keptDevice.fd < 0) {
        return;
    }
    int err = errno;
    closePhc(state.keptDevice, operation, succeeded);
    state.keptDevice = PhcHandle{-1, 0};
    errno = err;
}

Device::Device(const char* operation, qverr_StatusRecord* status) : operation_(operation), status_(status) {
    if (state.config.keepDeviceOpen && state.keptDevice.fd >= 0 && status->code >= 0) {
        phc_ = state.keptDevice;
        kept_ = true;
        return;
    }
    open();
}

Device::~Device() {
    if (!kept_ && phc_.fd >= 0) {
        closePhc(phc_, operation_, succeeded_);
    }
}

void Device::release() {
    if (kept_) {
        releaseKeptDevice(operation_, false);
        state.crossTimestamp = CrossTimestampMemory{};
        kept_ = false;
        phc_ = PhcHandle{-1, 0};
    }
}

bool Device::isLostDevice(int err) {
    return err == ENODEV || err == ENXIO;
}

bool Device::open() {
    const Config& config = state.config;
    if (!config.namesDevice()) {
        phc_ = openPhc(config.interfaceName, state.calls.open.get(), status_);
    } else if (status_->code >= 0) {
        phc_ = openPhcPath(config.devicePath, state.calls.open.get());
    } else {
        // A named device has no lookup that an error in the status could skip: it is left alone.
        phc_ = PhcHandle{-1, 0};
    }
    if (phc_.fd < 0) {
        NICCLOCK_REPORT(status_, qverr_codeKeeperFailed);
        return false;
    }
    // Storing here overwrites no open descriptor: the constructor would have taken a kept one, and
    // run releases it before reopening.
    if (config.keepDeviceOpen && status_->code >= 0) {
        state.keptDevice = phc_;
        kept_ = true;
    }
    return true;
}

} // namespace nicclock
