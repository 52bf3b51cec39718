#pragma once

class QCoreApplication;
class SignalWatcher;

// Runs the service: command line, configuration, resend engine and event
// loop; the engine acts on the signals of watcher (SIGHUP reloads, SIGINT
// and SIGTERM stop). Returns the exit code: 0, 3 when an Exception stopped
// it, 4 after a single pass that kept a file whose message was not accepted;
// with --check, that of checkServer (ServerCheck.h).
int runService(QCoreApplication& app, SignalWatcher& watcher);

// Reloads the configuration file (on SIGHUP) and prints the new report; a
// failure is reported and the service goes on with what was loaded.
void reloadConfiguration();
