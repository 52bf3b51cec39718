#pragma once

#include <memory>

class QCoreApplication;
class ResentConfig;
class Trace;

// What the command line asks for once the configuration is loaded.
enum class RunMode {
    Service,     // the resend cycles
    Check,       // --check: one look at the SMTP server, nothing sent
    CheckConfig, // --check-config: the configuration checked, nothing more
};

struct ServiceRequest {
    RunMode mode = RunMode::Service;
    // The configuration file's, with the -o, -d and -r switches applied.
    std::unique_ptr<ResentConfig> config;
};

// Reads the command line: prints the banner, loads the configuration file
// it names, applies the -o, -d and -r switches and prints the configuration
// report. Help, version and every command-line error end the process here
// (exit code 0 or 1). With --check-config, which runs before every reload
// of the service, nothing but a failure is printed: no banner, no report,
// no help.
ServiceRequest commandLineScanning(const QCoreApplication& app, Trace& trace);
