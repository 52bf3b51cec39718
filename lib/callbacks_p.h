#pragma once

#include "tarnlink_export.h"

#include <QByteArray>
#include <QtGlobal>

#include <curl/curl.h>

#include <cstdio>

// Internal to libtarnlink, not installed: libcurl callbacks of the SMTP
// session, the protocol traces and the upload of a message. Their symbols
// are exported for the library's own tests only. The traces' lines carry
// the debug priority when their stream is the journal (JournalStream).

// The read callback's user data for one transfer: the message bytes, borrowed
// from the caller, and how many of them libcurl already has.
struct UploadPayload {
    const QByteArray* data = nullptr;
    qint64 offset = 0;
};

// Debug function of the full trace: libcurl's informational text as it comes
// and a labelled dump of every block, on standard output. The credentials of
// an AUTH exchange are masked in what is sent. Always returns 0.
TARNLINK_EXPORT int debugCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* userptr);

// Debug function of the dialogue trace: libcurl's usual verbose lines on
// standard error ("* " text, "> " sent, "< " received), with the credentials
// of an AUTH exchange masked. Always returns 0.
TARNLINK_EXPORT int dialogCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* userptr);

// Writes a header line with the label and the size, then the bytes sixteen
// per line in hexadecimal and as text, then an empty line; flushes stream.
TARNLINK_EXPORT void dump(const char* text, FILE* stream, unsigned char* ptr, size_t size);

// Hands libcurl the next bytes of an UploadPayload, at most size * nitems of
// them; 0 once every byte has been handed over.
TARNLINK_EXPORT size_t readCallback(char* buffer, size_t size, size_t nitems, void* userdata);
