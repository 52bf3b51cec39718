#pragma once

#include <memory>

class QString;
class ResentConfig;
class Trace;

// The configuration the service runs with, and the one way the engine reads
// it. current() hands out the configuration in force as a snapshot that
// stays whole for as long as it is held (a cycle holds one from its start
// to its end); reload() reads the file into a new configuration and puts it
// in force only when the whole file loaded.
class RunningConfig
{
public:
    explicit RunningConfig(std::unique_ptr<ResentConfig> config);
    ~RunningConfig();
    RunningConfig(const RunningConfig&) = delete;
    RunningConfig& operator=(const RunningConfig&) = delete;

    std::shared_ptr<const ResentConfig> current() const { return m_current; }

    // Reads the configuration file again (see ResentConfig::reloaded) and
    // puts it in force, saying so with the new report, once it passed what a
    // start checks; a file that does not load is reported as an error, and
    // the configuration in force stays. True when the new one is in force;
    // else failure, when given, receives why not.
    bool reload(Trace& trace, QString* failure = nullptr);

private:
    std::shared_ptr<const ResentConfig> m_current;
};
