#pragma once

#include <QString>

// What the rewrite of a message has to say about it without failing: a part
// it left as it was, and why. The caller writes it where its own traces go.
struct MessageNotice {
    enum class Severity {
        // Expected of some messages: a signed or encrypted part is not rewritten.
        Info,
        // A part that should have been rewritten was not.
        Warning,
    };

    Severity severity = Severity::Info;
    // Translated, one line.
    QString text;
};
