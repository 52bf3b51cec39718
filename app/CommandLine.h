#pragma once

class QCoreApplication;

// Reads the command line: loads the configuration file it names, applies the
// -o, -d and -r switches and prints the configuration report. Help, version
// and every command-line error end the process here (exit code 0 or 1).
void commandLineScanning(const QCoreApplication& app);
