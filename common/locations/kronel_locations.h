// KronelLocations: where the time-sync service keeps its files, in the new ("qv-kronel") or the
// old ("Kronel" under the shared directory) layout. Computed once in the constructor.
#ifndef LOCATIONS_KRONEL_LOCATIONS_H
#define LOCATIONS_KRONEL_LOCATIONS_H

#include <string>

class KronelLocations {
public:
    // Failed directory queries fall back with a warning in the system log. A file-system error of
    // the two existence tests (other than a missing path) is thrown as boost::filesystem's error.
    explicit KronelLocations(bool skipExistenceChecks);

    bool newLayout() const { return newLayout_; }
    const std::string& kronelDir() const { return kronelDir_; }
    const std::string& configBinary() const { return configBinary_; }
    const std::string& timeReferenceDir() const { return timeReferenceDir_; }
    const std::string& timeKeeperDir() const { return timeKeeperDir_; }
    const std::string& servoDir() const { return servoDir_; }
    const std::string& runtimeDir() const { return runtimeDir_; }
    const std::string& runtimeKrmJson() const { return runtimeKrmJson_; }
    const std::string& sysConfigDir() const { return sysConfigDir_; }
    const std::string& persistDir() const { return persistDir_; }
    const std::string& persistentKrmJson() const { return persistentKrmJson_; }
    const std::string& daemonPidFile() const { return daemonPidFile_; }
    const std::string& daemonBinary() const { return daemonBinary_; }
    const std::string& qvkrmdLogFile() const { return qvkrmdLogFile_; }

private:
    bool newLayout_;
    std::string kronelDir_;
    std::string configBinary_;
    std::string timeReferenceDir_;
    std::string timeKeeperDir_;
    std::string servoDir_;
    std::string runtimeDir_;
    std::string runtimeKrmJson_;
    std::string sysConfigDir_;
    std::string persistDir_;
    std::string persistentKrmJson_;
    std::string daemonPidFile_;
    std::string daemonBinary_;
    std::string qvkrmdLogFile_;
};

// The one path join (boost::filesystem's append): one "/" only when base is non-empty, does not end in
// "/" and name does not begin with "/".
std::string qvJoinPath(const std::string& base, const std::string& name);

#endif
