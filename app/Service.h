#pragma once

class QCoreApplication;

// Runs the service: command line, configuration, resend engine and event
// loop. Returns the exit code: 0, or 3 when an Exception stopped it.
int runService(QCoreApplication& app);

// Reloads the configuration file (on SIGHUP) and prints the new report; a
// failure is reported and the service goes on with what was loaded.
void reloadConfiguration();
