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

// A GLib or GMime value released by its own function.
template <typename T, void (*Release)(T*)>
struct GRelease {
    void operator()(T* value) const noexcept
    {
        if (value)
            Release(value);
    }
};

using GDateTimePtr = std::unique_ptr<GDateTime, GRelease<GDateTime, g_date_time_unref>>;
using GTimeZonePtr = std::unique_ptr<GTimeZone, GRelease<GTimeZone, g_time_zone_unref>>;
using GMimeFormatOptionsPtr =
    std::unique_ptr<GMimeFormatOptions, GRelease<GMimeFormatOptions, g_mime_format_options_free>>;
using GMimeParserOptionsPtr =
    std::unique_ptr<GMimeParserOptions, GRelease<GMimeParserOptions, g_mime_parser_options_free>>;

inline void freeByteArray(GByteArray* array)
{
    g_byte_array_free(array, TRUE);
}

// A byte array and its bytes.
using GByteArrayPtr = std::unique_ptr<GByteArray, GRelease<GByteArray, freeByteArray>>;
