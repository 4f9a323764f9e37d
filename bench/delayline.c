/* delayline: a slow link between two network namespaces, for kernels without netem.
 *   delayline [-d ms] NETNS_A DEV_A NETNS_B DEV_B
 * Creates the TUN device DEV_A inside the network namespace NETNS_A and DEV_B inside NETNS_B
 * (a name under /run/netns, as `ip netns add` makes them, or a path), prints "ready" on its
 * standard output, then carries every IP packet that one side sends out of its device into the
 * other side's device, both ways, each packet held for the one-way delay (23 ms by default) and
 * released in the order it came. The caller gives the devices their addresses and brings them up
 * once "ready" is out; the devices go away with this program.
 *
 * One thread: poll() waits on both devices, a timerfd armed for the earliest packet due and a
 * signalfd for SIGINT/SIGTERM, so the program sleeps whenever nothing is to be read or released.
 * Each direction is a ring of fixed slots; a packet that finds its ring full is dropped, as a full
 * router queue would. On exit the packets carried and dropped each way are printed on stderr. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* A slot holds one packet; the devices keep the default MTU of 1500, so 2 KiB is enough. */
#define SLOT 2048
/* Packets a direction can hold: at 30 MB/s a 23 ms delay keeps about 500 full packets in flight. */
#define SLOTS 8192

struct packet {
    uint64_t due; /* CLOCK_MONOTONIC, ns */
    uint32_t len;
    unsigned char data[SLOT];
};

struct direction {
    int from, to;
    struct packet *ring;
    size_t head, count;
    unsigned long long carried, dropped;
};

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void die(const char *what) {
    perror(what);
    exit(1);
}

/* Enters the namespace (name or path) and creates a TUN device there; the descriptor keeps the
 * device in that namespace whatever namespace the program is in afterwards. */
static int tun_in(const char *netns, const char *dev) {
    char path[512];
    snprintf(path, sizeof path, "%s%s", strchr(netns, '/') ? "" : "/run/netns/", netns);
    int ns = open(path, O_RDONLY | O_CLOEXEC);
    if (ns < 0) die(path);
    if (setns(ns, CLONE_NEWNET) != 0) die("setns");
    close(ns);
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) die("/dev/net/tun");
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI; /* bare IP packets, no extra header */
    if (strlen(dev) >= sizeof ifr.ifr_name) {
        fprintf(stderr, "device name too long: %s\n", dev);
        exit(1);
    }
    strcpy(ifr.ifr_name, dev);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) die(dev);
    return fd;
}

/* Reads every packet waiting on the direction's source into its ring, stamped with its due
 * time. A packet for a full ring is read anyway (into a scratch slot) and dropped. */
static void take(struct direction *d, uint64_t delay) {
    static struct packet scratch;
    for (;;) {
        struct packet *p =
            d->count < SLOTS ? &d->ring[(d->head + d->count) % SLOTS] : &scratch;
        ssize_t n = read(d->from, p->data, SLOT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            die("read");
        }
        if (p == &scratch) {
            ++d->dropped;
            continue;
        }
        p->len = (uint32_t)n;
        p->due = now_ns() + delay;
        ++d->count;
    }
}

/* Writes out every packet whose time has come, oldest first. */
static void release(struct direction *d, uint64_t now) {
    while (d->count > 0 && d->ring[d->head].due <= now) {
        struct packet *p = &d->ring[d->head];
        if (write(d->to, p->data, p->len) == (ssize_t)p->len)
            ++d->carried;
        else
            ++d->dropped; /* a device that went down; the stack resends */
        d->head = (d->head + 1) % SLOTS;
        --d->count;
    }
}

int main(int argc, char **argv) {
    long delay_ms = 23;
    int opt;
    while ((opt = getopt(argc, argv, "d:")) != -1) {
        if (opt == 'd') {
            delay_ms = strtol(optarg, NULL, 10);
        } else {
            optind = argc + 1;
            break;
        }
    }
    if (argc - optind != 4 || delay_ms < 0) {
        fprintf(stderr, "usage: delayline [-d ms] NETNS_A DEV_A NETNS_B DEV_B\n");
        return 2;
    }
    const uint64_t delay = (uint64_t)delay_ms * 1000000u;

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop, NULL) != 0) die("sigprocmask");
    int sig = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (sig < 0 || timer < 0) die("signalfd/timerfd");

    int a = tun_in(argv[optind], argv[optind + 1]);
    int b = tun_in(argv[optind + 2], argv[optind + 3]);
    struct direction dirs[2] = {{.from = a, .to = b}, {.from = b, .to = a}};
    for (int i = 0; i < 2; ++i) {
        dirs[i].ring = malloc(sizeof(struct packet) * SLOTS);
        if (!dirs[i].ring) die("malloc");
    }
    printf("ready\n");
    fflush(stdout);

    struct pollfd fds[4] = {
        {.fd = a, .events = POLLIN},
        {.fd = b, .events = POLLIN},
        {.fd = timer, .events = POLLIN},
        {.fd = sig, .events = POLLIN},
    };
    uint64_t armed = 0; /* due time the timer is set for, 0 when disarmed */
    for (;;) {
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        if (fds[3].revents) break;
        if (fds[2].revents) {
            uint64_t expirations;
            if (read(timer, &expirations, sizeof expirations) < 0 && errno != EAGAIN)
                die("timerfd");
            armed = 0;
        }
        if (fds[0].revents & (POLLERR | POLLHUP) || fds[1].revents & (POLLERR | POLLHUP)) {
            fprintf(stderr, "delayline: a device went away\n");
            break;
        }
        if (fds[0].revents & POLLIN) take(&dirs[0], delay);
        if (fds[1].revents & POLLIN) take(&dirs[1], delay);
        const uint64_t now = now_ns();
        release(&dirs[0], now);
        release(&dirs[1], now);

        /* Sleep until the earliest packet still held is due. */
        uint64_t next = 0;
        for (int i = 0; i < 2; ++i) {
            if (dirs[i].count == 0) continue;
            const uint64_t due = dirs[i].ring[dirs[i].head].due;
            if (next == 0 || due < next) next = due;
        }
        if (next != armed) {
            struct itimerspec when;
            memset(&when, 0, sizeof when);
            when.it_value.tv_sec = (time_t)(next / 1000000000u);
            when.it_value.tv_nsec = (long)(next % 1000000000u);
            /* An all-zero value disarms the timer when nothing is held. */
            if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, NULL) != 0) die("timerfd_settime");
            armed = next;
        }
    }
    fprintf(stderr,
            "delayline: carried %llu and %llu packets, dropped %llu and %llu (A to B, B to A)\n",
            dirs[0].carried, dirs[1].carried, dirs[0].dropped, dirs[1].dropped);
    return 0;
}
