#pragma once

// Internal to libtarnlink: neither installed nor exported.

#include <QByteArray>

#include <gmime/gmime.h>

namespace StoredMessage {

// The message GMime builds from bytes, read in place: its parts hold a
// shared reference to the bytes (no copy), which live as long as the message
// or the caller's array, whichever goes last. Null when GMime builds none.
// options may be null (GMime's defaults).
GMimeMessage* parse(const QByteArray& bytes, GMimeParserOptions* options);

} // namespace StoredMessage
