/* Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one GET of PATH on each and reads
 * its whole reply, so that the server holds COUNT idle kept-alive connections; then writes
 * "ready COUNT" on standard output and keeps them until SECONDS have passed since the start or
 * it is ended by a signal. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Reads one reply framed by Content-Length; returns 0 once it is all in. */
static int readReply(int fd) {
    char buf[65536];
    size_t have = 0;
    long body = -1;
    size_t head_end = 0;
    for (;;) {
        if (have == sizeof buf) return -1;
        const ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
        if (n <= 0) return -1;
        have += (size_t)n;
        if (body < 0) {
            char* end = memmem(buf, have, "\r\n\r\n", 4);
            if (end == NULL) continue;
            head_end = (size_t)(end - buf) + 4;
            char* cl = memmem(buf, head_end, "\r\nContent-Length:", 17);
            if (cl == NULL) cl = memmem(buf, head_end, "\r\ncontent-length:", 17);
            if (cl == NULL || strncmp(buf + 9, "200", 3) != 0) return -1;
            body = atol(cl + 17);
        }
        if (have >= head_end + (size_t)body) return 0;
    }
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s PORT COUNT SECONDS PATH\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const int count = atoi(argv[2]);
    const unsigned seconds = (unsigned)atoi(argv[3]);
    const time_t deadline = time(NULL) + seconds;

    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    char request[512];
    const int len =
        snprintf(request, sizeof request,
                 "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", argv[4]);
    if (len < 0 || (size_t)len >= sizeof request) {
        fprintf(stderr, "hold_conns: path too long\n");
        return 2;
    }
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* A stalled server must not hold the run past its time. */
    const struct timeval timeout = {.tv_sec = 5};

    for (int i = 0; i < count; ++i) {
        if (time(NULL) >= deadline) {
            fprintf(stderr, "hold_conns: out of time after %d connections\n", i);
            return 1;
        }
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            perror("hold_conns: socket");
            return 1;
        }
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0 ||
            send(fd, request, (size_t)len, MSG_NOSIGNAL) != len || readReply(fd) != 0) {
            fprintf(stderr, "hold_conns: connection %d failed\n", i + 1);
            return 1;
        }
    }
    printf("ready %d\n", count);
    fflush(stdout);
    while (time(NULL) < deadline) sleep(1);
    return 0;
}
