#include "HeaderFields.h"

void HeaderFields::setRawValue(GMimeHeaderList* headers, GMimeHeader* header, const QByteArray& value)
{
    g_mime_header_set_raw_value(header, value.constData());
    const char* name = g_mime_header_get_name(header);
    if (g_ascii_strncasecmp(name, "Content-", 8) != 0)
        return;
    for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0; --i) {
        GMimeHeader* last = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(last), name) == 0) {
            if (last != header) {
                const QByteArray raw = g_mime_header_get_raw_value(last);
                g_mime_header_set_raw_value(last, raw.constData());
            }
            return;
        }
    }
}
