#pragma once

// Internal to libtarnlink: neither installed nor exported.

#include <gmime/gmime.h>

// Whether GMime writes a Content-Type back in a form that reads as the same
// type and parameters: setting a part's charset makes it write every
// parameter again.
namespace ContentTypeWriteBack {

// A parameter that setting the charset would make GMime write badly: a name
// its RFC 2231 encoder never ends on, or an 8-bit value that it would write
// as encoded words inside quotes, which its own reader does not take back.
bool hasUnwritableParameter(GMimeContentType* type);

// A parameter name that GMime's RFC 2231 encoder never ends on (see
// hasUnwritableParameter): such a list must not be written in RFC 2231 form.
bool hasOverlongName(GMimeParamList* parameters);

// Sets the charset of object when GMime writes its Content-Type back as it
// reads it; otherwise the field keeps its stored text and false is returned.
bool setCharset(GMimeObject* object, const char* charset);

} // namespace ContentTypeWriteBack
