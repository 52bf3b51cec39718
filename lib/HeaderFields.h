#pragma once

#include <QByteArray>

#include <gmime/gmime.h>

// Edits of parsed header fields that keep what the parse made of them.
class HeaderFields
{
public:
    // Sets the raw value (what follows the colon, line end included) of a
    // field of headers. GMime makes the value of a Content- field the part's
    // when it is set, while the parse left the last field of that name in
    // force: that last field is then set again, so that it still rules.
    static void setRawValue(GMimeHeaderList* headers, GMimeHeader* header, const QByteArray& value);
};
