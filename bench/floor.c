/* The transport floor of the benchmark: sends every stored message of a
 * directory as it is, over one SMTP connection, with the envelope quillpost
 * would use. Nothing is parsed or rewritten: what this costs is the cost of
 * reading the files and of libcurl.
 *
 * Usage: bench-floor URL SENDER RECIPIENT[,RECIPIENT...] DIR */

#define _POSIX_C_SOURCE 200809L

#include "common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct run {
    struct session session;
    char* buffer;
    size_t capacity;
};

static void* reserve(void* owner, size_t size)
{
    struct run* run = owner;
    if (size > run->capacity) {
        char* grown = realloc(run->buffer, size);
        if (!grown)
            return NULL;
        run->buffer = grown;
        run->capacity = size;
    }
    return run->buffer;
}

static int send_file(const char* path, void* context)
{
    struct run* run = context;
    size_t size = 0;
    if (read_file(path, reserve, run, &size) != 0)
        return -1;
    if (session_send(&run->session, run->buffer, size) != 0) {
        fprintf(stderr, "%s: not sent\n", path);
        return -1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s URL SENDER RECIPIENT[,RECIPIENT...] DIR\n", argv[0]);
        return 2;
    }
    char* list = strdup(argv[3]);
    if (!list)
        return 1;
    const char* recipients[64];
    size_t count = 0;
    for (char *save = NULL, *item = strtok_r(list, ",", &save); item && count < 64; item = strtok_r(NULL, ",", &save))
        recipients[count++] = item;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    struct run run = {0};
    int result = session_open(&run.session, argv[1], argv[2], recipients, count);
    if (result == 0) {
        result = for_each_message(argv[4], send_file, &run);
        session_close(&run.session);
    }
    free(run.buffer);
    free(list);
    curl_global_cleanup();
    return result == 0 ? 0 : 1;
}
