/* The floor for one script run: posix_spawnp of `bash -c COMMAND` with the null device as input
 * and both output streams read from one pipe to its end, then waitpid; one run after another
 * until SECONDS have passed or MAX_RUNS have run. Prints runs, seconds and runs per second. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Returns the exit status, or -1 when the run could not start or ended by a signal. */
static int runOnce(char* const argv[]) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid;
    const int err = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[16384];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno != EINTR) break;
    }
    close(fds[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s SECONDS MAX_RUNS COMMAND\n", argv[0]);
        return 2;
    }
    const double seconds = atof(argv[1]);
    const long max_runs = atol(argv[2]);
    char* const child[] = {"bash", "-c", argv[3], NULL};
    const double start = now();
    long runs = 0;
    double elapsed = 0;
    while (runs < max_runs && elapsed < seconds) {
        const int code = runOnce(child);
        if (code != 0) {
            fprintf(stderr, "bare_spawn: run %ld of '%s' exited %d\n", runs + 1, argv[3], code);
            return 1;
        }
        ++runs;
        elapsed = now() - start;
    }
    printf("%ld %.3f %.1f\n", runs, elapsed, (double)runs / elapsed);
    return 0;
}
