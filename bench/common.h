#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

/* What the two reference programs of the benchmark share: the stored
 * messages of a directory, each read whole, and one SMTP session over one
 * libcurl handle, kept open from the first message to the last. */

#include <curl/curl.h>

#include <stddef.h>

struct session {
    CURL* curl;
    struct curl_slist* recipients;
    const char* data;
    size_t size;
    size_t sent;
};

/* Opens the session for url (smtp://host:port/ehlo-name) with the envelope
 * sender and recipients given as bare addresses. 0 on success. */
int session_open(struct session* session, const char* url, const char* sender, const char* const* recipients,
                 size_t count);
/* Sends one message of CRLF lines; 0 when the server accepted it. */
int session_send(struct session* session, const char* data, size_t size);
void session_close(struct session* session);

/* Calls visit for every *.eml file of dir, in directory order, with the
 * path; stops at the first non-zero return, which it returns. */
int for_each_message(const char* dir, int (*visit)(const char* path, void* context), void* context);

/* Reads the whole file into the buffer that reserve(owner, size) gives for
 * its size, so that callers keep one buffer from message to message. 0 on
 * success, with *size set. */
int read_file(const char* path, void* (*reserve)(void* owner, size_t size), void* owner, size_t* size);

#endif
