#pragma once

class QCoreApplication;
class SignalWatcher;
class Trace;

// Runs the service: command line, configuration, resend cycles and event
// loop; the cycles' scheduler acts on the signals of watcher (SIGHUP
// reloads, SIGINT and SIGTERM stop). Returns the exit code: 0, 3 when an
// Exception stopped it, 4 after a single pass that kept a file whose message
// was not accepted; with --check, that of checkServer (ServerCheck.h); with
// --check-config, 0 when the configuration would start the service, else 1.
int runService(QCoreApplication& app, SignalWatcher& watcher, Trace& trace);
