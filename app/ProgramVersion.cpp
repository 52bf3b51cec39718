/*
 * Joins the version and build stamp macros into one string literal.
 */
#include "ProgramVersion.h"

#include "quillpost_version.h"

QString fullVersion()
{
    return QStringLiteral(QUILLPOST_VERSION " (" QUILLPOST_BUILD_STAMP ")");
}
