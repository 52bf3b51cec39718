#pragma once

#include <QStringList>

#include <memory>

class QCoreApplication;
class ResentConfig;
class Trace;

// What the command line asks for once the configuration is loaded.
enum class RunMode {
    Service,     // the resend cycles
    Check,       // --check: one look at the SMTP server, nothing sent
    CheckConfig, // --check-config: the configuration checked, nothing more
    Queue,       // --queue: what waits and what was given up, listed
    Retry,       // --retry: given-up messages put back into the source directory
};

struct ServiceRequest {
    RunMode mode = RunMode::Service;
    // The configuration file's, with the -o, -d and -r switches applied.
    std::unique_ptr<ResentConfig> config;
    // --queue: as one JSON document.
    bool json = false;
    // --retry: the files named after the configuration file.
    QStringList files;
};

// Reads the command line: prints the banner, loads the configuration file
// it names, applies the -o, -d and -r switches and prints the configuration
// report. Help, version and every command-line error end the process here
// (exit code 0 or 1). With --check-config, which runs before every reload
// of the service, nothing but a failure is printed: no banner, no report,
// no help; with --queue and --retry, whose output is the command's own
// (a listing, or one JSON document), neither banner nor report.
ServiceRequest commandLineScanning(const QCoreApplication& app, Trace& trace);
