// The environment of a relocation fixture library (tests/fixtures/relocation) for one test
// binary. Registered as a GoogleTest environment, it is set before any test runs, so before the
// process's standard-directory table is built; the fixture logs every name it is offered.
#ifndef QVTEST_RELOCATION_ENV_H
#define QVTEST_RELOCATION_ENV_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "qvsysq/stdpath_defaults.h"

namespace qvtest {

// Environment variables of the fixtures: QVTEST_RELOCATIONS, QVTEST_RELOCATION_FAIL, ...
using RelocationVariables = std::vector<std::pair<std::string, std::string>>;

class RelocationEnvironment : public ::testing::Environment {
public:
    // tag names the call log, /tmp/qvtest-<tag>-<pid>.log (QVTEST_RELOCATIONS_LOG).
    RelocationEnvironment(std::string tag, RelocationVariables variables)
        : tag_(std::move(tag)), variables_(std::move(variables)) {}

    void SetUp() override {
        logPath_ = "/tmp/qvtest-" + tag_ + "-" + std::to_string(getpid()) + ".log";
        unlink(logPath_.c_str());
        setenv("QVTEST_RELOCATIONS_LOG", logPath_.c_str(), 1);
        for (const auto& variable : variables_) {
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        }
    }
    void TearDown() override { unlink(logPath_.c_str()); }

    const std::string& logPath() const { return logPath_; }

    // The names the fixture was offered so far, in call order.
    std::vector<std::string> offered() const {
        std::vector<std::string> names;
        std::ifstream log(logPath_);
        for (std::string line; std::getline(log, line);) {
            names.push_back(line);
        }
        return names;
    }

protected:
    std::string tag_;
    RelocationVariables variables_;
    std::string logPath_;
};

// Registers a RelocationEnvironment, which GoogleTest then owns.
inline RelocationEnvironment* addRelocationEnvironment(std::string tag, RelocationVariables variables = {}) {
    auto* environment = new RelocationEnvironment(std::move(tag), std::move(variables));
    ::testing::AddGlobalTestEnvironment(environment);
    return environment;
}

// Whether a libqvrelocations.so.0 is loaded in this process now.
inline bool relocationLibraryIsLoaded() {
    void* handle = dlopen("libqvrelocations.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// The standard directory names in table order, from the defaults table itself.
inline const std::vector<std::string>& standardDirectoryNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const qvsysq::StdPathDefault& entry : qvsysq::stdPathDefaults) {
            all.push_back(entry.name);
        }
        return all;
    }();
    return names;
}

} // namespace qvtest

#endif
