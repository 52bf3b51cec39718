#pragma once

class QCoreApplication;

// What the command line asks for once the configuration is loaded.
enum class RunMode {
    Service, // the resend cycles
    Check,   // --check: one look at the SMTP server, nothing sent
};

// Reads the command line: loads the configuration file it names, applies the
// -o, -d and -r switches and prints the configuration report. Help, version
// and every command-line error end the process here (exit code 0 or 1).
RunMode commandLineScanning(const QCoreApplication& app);
