/* refdl: the smallest downloader of the engine's shape, as a yardstick for its cost per byte.
 *   refdl [-n connections] -o file http://127.0.0.1:PORT/path
 * Plain HTTP/1.1 over IPv4 addresses only. One request for the first byte tells the size; then
 * `connections` threads (5 by default) each open a socket, ask for one range and receive it in
 * blocks of 256 KiB, each block written with one pwrite at its place in the file, which is
 * sized up front. No retries, no events, no progress: what is left is the least work a ranged
 * download into a file needs. Exit status 0 when every range arrived whole. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BLOCK (256 * 1024)

static struct sockaddr_in server;
static char host[256], path[2048];
static int out = -1;

struct range {
    long long first, last; /* inclusive */
    int ok;
    pthread_t thread;
};

static int parse_url(const char *url) {
    const char *p = url;
    if (strncmp(p, "http://", 7) != 0) return -1;
    p += 7;
    const char *slash = strchr(p, '/');
    size_t hostlen = slash ? (size_t)(slash - p) : strlen(p);
    if (hostlen == 0 || hostlen >= sizeof host) return -1;
    memcpy(host, p, hostlen);
    host[hostlen] = 0;
    snprintf(path, sizeof path, "%s", slash ? slash : "/");
    char name[256];
    snprintf(name, sizeof name, "%s", host);
    int port = 80;
    char *colon = strchr(name, ':');
    if (colon) {
        *colon = 0;
        port = atoi(colon + 1);
    }
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons((unsigned short)port);
    return inet_pton(AF_INET, name, &server.sin_addr) == 1 ? 0 : -1;
}

/* Sends a GET for bytes first..last and reads the answer's headers. Returns the socket, with
 * any body bytes that came with the headers in buf (*have of them); -1 on failure. */
static int ask(long long first, long long last, char *buf, size_t cap, size_t *have,
               long long *total) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&server, sizeof server) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    char req[4096];
    int n = snprintf(req, sizeof req,
                     "GET %s HTTP/1.1\r\nHost: %s\r\nRange: bytes=%lld-%lld\r\n"
                     "User-Agent: refdl\r\nConnection: close\r\n\r\n",
                     path, host, first, last);
    if (send(fd, req, (size_t)n, 0) != n) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    char *end = NULL;
    while (!end) {
        if (got == cap) break;
        ssize_t r = recv(fd, buf + got, cap - got, 0);
        if (r <= 0) break;
        got += (size_t)r;
        end = memmem(buf, got, "\r\n\r\n", 4);
    }
    if (!end || strncmp(buf, "HTTP/1.1 206", 12) != 0) {
        close(fd);
        return -1;
    }
    *end = 0;
    const char *cr = strcasestr(buf, "\r\ncontent-range: bytes ");
    long long a = -1, b = -1, t = -1;
    if (!cr || sscanf(cr + 23, "%lld-%lld/%lld", &a, &b, &t) != 3 || a != first) {
        close(fd);
        return -1;
    }
    if (total) *total = t;
    size_t head = (size_t)(end + 4 - buf);
    *have = got - head;
    memmove(buf, buf + head, *have);
    return fd;
}

static void *fetch(void *arg) {
    struct range *r = arg;
    char *buf = malloc(BLOCK);
    size_t have = 0;
    int fd = buf ? ask(r->first, r->last, buf, BLOCK, &have, NULL) : -1;
    long long pos = r->first, left = r->last - r->first + 1;
    if (fd >= 0) {
        for (;;) {
            /* Fill the block (or take the range's end), then write it at once. */
            while (have < BLOCK && (long long)have < left) {
                ssize_t n = recv(fd, buf + have, BLOCK - have, 0);
                if (n <= 0) break;
                have += (size_t)n;
            }
            if (have == 0) break;
            if ((long long)have > left) have = (size_t)left;
            if (pwrite(out, buf, have, pos) != (ssize_t)have) break;
            pos += (long long)have;
            left -= (long long)have;
            have = 0;
            if (left == 0) break;
        }
        close(fd);
    }
    free(buf);
    r->ok = left == 0;
    return NULL;
}

int main(int argc, char **argv) {
    int connections = 5, opt;
    const char *file = NULL;
    while ((opt = getopt(argc, argv, "n:o:")) != -1) {
        if (opt == 'n')
            connections = atoi(optarg);
        else if (opt == 'o')
            file = optarg;
        else
            return 2;
    }
    if (!file || optind != argc - 1 || connections < 1 || parse_url(argv[optind]) != 0) {
        fprintf(stderr, "usage: refdl [-n connections] -o file http://127.0.0.1:PORT/path\n");
        return 2;
    }
    char probe[16384];
    size_t have = 0;
    long long size = -1;
    int fd = ask(0, 0, probe, sizeof probe, &have, &size);
    if (fd < 0 || size <= 0) {
        fprintf(stderr, "refdl: no ranged answer\n");
        return 1;
    }
    close(fd);
    out = open(file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ftruncate(out, size) != 0) {
        perror(file);
        return 1;
    }
    if (size < connections) connections = 1;
    struct range *ranges = calloc((size_t)connections, sizeof *ranges);
    long long part = size / connections;
    for (int k = 0; k < connections; ++k) {
        ranges[k].first = k * part;
        ranges[k].last = k == connections - 1 ? size - 1 : (k + 1) * part - 1;
        pthread_create(&ranges[k].thread, NULL, fetch, &ranges[k]);
    }
    int ok = 1;
    for (int k = 0; k < connections; ++k) {
        pthread_join(ranges[k].thread, NULL);
        ok &= ranges[k].ok;
    }
    free(ranges);
    if (close(out) != 0) ok = 0;
    if (!ok) fprintf(stderr, "refdl: a range did not arrive whole\n");
    return ok ? 0 : 1;
}
