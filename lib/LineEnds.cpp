#include "LineEnds.h"

#include <cstring>

bool LineEnds::holdLoneCr(QByteArrayView bytes)
{
    const char* const end = bytes.data() + bytes.size();
    for (const char* cr = bytes.data(); (cr = static_cast<const char*>(memchr(cr, '\r', size_t(end - cr)))); ++cr) {
        if (cr + 1 == end || cr[1] != '\n')
            return true;
    }
    return false;
}

bool LineEnds::holdLoneLf(QByteArrayView bytes)
{
    const char* const start = bytes.data();
    const char* const end = start + bytes.size();
    for (const char* lf = start; (lf = static_cast<const char*>(memchr(lf, '\n', size_t(end - lf)))); ++lf) {
        if (lf == start || lf[-1] != '\r')
            return true;
    }
    return false;
}
