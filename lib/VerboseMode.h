#pragma once

// Protocol trace of an SMTP session.
enum verboseMode {
    VerboseNone = 0, // no trace
    DialogOnly = 1,  // the SMTP dialogue, on standard error
    FullVerbose = 2, // the dialogue and a dump of every exchanged block, on standard output
};
