/* Runs a program and prints what it cost, from wait4(2):
 *   exit-status wall-seconds user-seconds system-seconds max-rss-kB minor-faults major-faults
 * on one line to FILE.
 *
 * The benchmark needs this small parent: Linux carries the peak RSS of the
 * memory a process had before exec into the figure wait4 reports, so a
 * program started straight from the large Python driver would show the
 * driver's peak. Forked from this small process, it shows its own.
 *
 * Usage: bench-measure FILE PROGRAM [ARGUMENT...] */

#define _DEFAULT_SOURCE /* wait4 */

#include <errno.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(const struct timeval* time)
{
    return (double)time->tv_sec + (double)time->tv_usec / 1e6;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s FILE PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    struct timespec start;
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 2;
    }
    if (child == 0) {
        execv(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("wait4");
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);

    FILE* out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 2;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(out, "%d %.6f %.6f %.6f %ld %ld %ld\n", code,
            (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9, seconds(&usage.ru_utime),
            seconds(&usage.ru_stime), usage.ru_maxrss, usage.ru_minflt, usage.ru_majflt);
    return fclose(out) == 0 ? 0 : 2;
}
