/* Provides the shared helpers of the benchmark programs. for_each_message walks a directory and
   hands each .eml path to a callback. Callbacks use read_file to load the file into a buffer they
   own and reuse, then session_send to push it over the handle that session_open set up.
   session_close ends the session. The session struct links the callers' buffer to read_message,
   libcurl's upload callback, through its data, size and sent fields. */
#define _POSIX_C_SOURCE 200809L

#include "common.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static size_t read_message(char* buffer, size_t size, size_t count, void* context)
{
    struct session* session = context;
    /* Each callback copies as much of the unsent rest as libcurl's buffer holds. Example: 100000
       bytes with a 65536-byte buffer gives 65536, then 34464, then 0, which ends the upload. */
    size_t length = session->size - session->sent;
    if (length > size * count)
        length = size * count;
    memcpy(buffer, session->data + session->sent, length);
    session->sent += length;
    return length;
}

int session_open(struct session* session, const char* url, const char* sender, const char* const* recipients,
                 size_t count)
{
    char bracketed[512];
    /* Zeroing first lets session_close run on any failure path and release only what was already
       set. */
    memset(session, 0, sizeof *session);
    session->curl = curl_easy_init();
    if (!session->curl)
        return -1;
    for (size_t i = 0; i < count; ++i) {
        snprintf(bracketed, sizeof bracketed, "<%s>", recipients[i]);
        struct curl_slist* appended = curl_slist_append(session->recipients, bracketed);
        if (!appended) {
            session_close(session);
            return -1;
        }
        session->recipients = appended;
    }
    snprintf(bracketed, sizeof bracketed, "<%s>", sender);
    /* libcurl copies the string options: the buffer may go. */
    if (curl_easy_setopt(session->curl, CURLOPT_URL, url) != CURLE_OK
        || curl_easy_setopt(session->curl, CURLOPT_MAIL_FROM, bracketed) != CURLE_OK
        || curl_easy_setopt(session->curl, CURLOPT_MAIL_RCPT, session->recipients) != CURLE_OK
        || curl_easy_setopt(session->curl, CURLOPT_UPLOAD, 1L) != CURLE_OK
        || curl_easy_setopt(session->curl, CURLOPT_READFUNCTION, read_message) != CURLE_OK
        || curl_easy_setopt(session->curl, CURLOPT_READDATA, session) != CURLE_OK) {
        session_close(session);
        return -1;
    }
    return 0;
}

int session_send(struct session* session, const char* data, size_t size)
{
    session->data = data;
    session->size = size;
    session->sent = 0;
    /* Size and cursor are reset for every message. The easy handle keeps its connection between
       perform calls, so messages share one SMTP connection. */
    curl_easy_setopt(session->curl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)size);
    CURLcode result = curl_easy_perform(session->curl);
    if (result != CURLE_OK) {
        fprintf(stderr, "send: %s\n", curl_easy_strerror(result));
        return -1;
    }
    return 0;
}

void session_close(struct session* session)
{
    if (session->curl)
        curl_easy_cleanup(session->curl);
    curl_slist_free_all(session->recipients);
    /* Zeroed after freeing, so nothing can use the released handle or list. */
    memset(session, 0, sizeof *session);
}

int for_each_message(const char* dir, int (*visit)(const char* path, void* context), void* context)
{
    DIR* stream = opendir(dir);
    if (!stream) {
        perror(dir);
        return -1;
    }
    char path[PATH_MAX];
    int result = 0;
    const struct dirent* entry;
    while (result == 0 && (entry = readdir(stream)) != NULL) {
        size_t length = strlen(entry->d_name);
        /* Only names longer than ".eml" and ending in it count; a file named just ".eml" is
           skipped. */
        if (length <= 4 || strcmp(entry->d_name + length - 4, ".eml") != 0)
            continue;
        if ((size_t)snprintf(path, sizeof path, "%s/%s", dir, entry->d_name) >= sizeof path) {
            fprintf(stderr, "%s/%s: path too long\n", dir, entry->d_name);
            result = -1;
            break;
        }
        result = visit(path, context);
    }
    closedir(stream);
    return result;
}

int read_file(const char* path, void* (*reserve)(void* owner, size_t size), void* owner, size_t* size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        return -1;
    }
    struct stat status;
    /* The size comes from fstat, so the buffer is reserved once at full size before reading. */
    if (fstat(fd, &status) != 0) {
        perror(path);
        close(fd);
        return -1;
    }
    const size_t length = (size_t)status.st_size;
    char* data = reserve(owner, length);
    if (!data) {
        fprintf(stderr, "%s: out of memory\n", path);
        close(fd);
        return -1;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t count = read(fd, data + done, length - done);
        if (count < 0 && errno == EINTR)
            continue;
        /* A read that returns 0 before length bytes is an error; short reads and EINTR simply
           loop. */
        if (count <= 0) {
            fprintf(stderr, "%s: %s\n", path, count < 0 ? strerror(errno) : "shorter than its size");
            close(fd);
            return -1;
        }
        done += (size_t)count;
    }
    close(fd);
    *size = length;
    return 0;
}
