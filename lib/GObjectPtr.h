#pragma once

#include <gmime/gmime.h>

#include <memory>

// The owning handles for GLib and GMime resources, for the library and its
// users alike (the public interface hands over GMime objects): every path out
// of a function releases them.

struct GObjectUnref {
    void operator()(gpointer object) const noexcept
    {
        if (object)
            g_object_unref(object);
    }
};

// One strong reference to a GObject (GMimeMessage, GMimeStream, InternetAddressList...).
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};

// A string that GLib or GMime hands over to be released with g_free.
using GCharPtr = std::unique_ptr<char, GFree>;

struct GDateTimeUnref {
    void operator()(GDateTime* time) const noexcept
    {
        if (time)
            g_date_time_unref(time);
    }
};

using GDateTimePtr = std::unique_ptr<GDateTime, GDateTimeUnref>;

struct GMimeFormatOptionsFree {
    void operator()(GMimeFormatOptions* options) const noexcept
    {
        if (options)
            g_mime_format_options_free(options);
    }
};

using GMimeFormatOptionsPtr = std::unique_ptr<GMimeFormatOptions, GMimeFormatOptionsFree>;

struct GByteArrayFree {
    void operator()(GByteArray* array) const noexcept
    {
        if (array)
            g_byte_array_free(array, TRUE);
    }
};

// A byte array and its bytes.
using GByteArrayPtr = std::unique_ptr<GByteArray, GByteArrayFree>;

struct GTimeZoneUnref {
    void operator()(GTimeZone* zone) const noexcept
    {
        if (zone)
            g_time_zone_unref(zone);
    }
};

using GTimeZonePtr = std::unique_ptr<GTimeZone, GTimeZoneUnref>;
