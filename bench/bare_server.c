/* The floor for the benchmarks: a bare WebSocket connection holder in plain C. One thread,
 * one epoll set, non-blocking sockets; per connection the same two buffers as wstally's (a
 * 1024-byte read buffer, a write buffer of 1024 payload bytes and the longest frame
 * header) and a few bytes of state. It reads the upgrade request with one read and answers
 * it with one write (the accept value checked as wstally computes it), then answers a close
 * frame with its echo and closes. With --broadcast it also sends every connection the frame
 * 81 0C {"count":0}\n on its upgrade and then once a second, with one send() each in a loop
 * over a dense array: the floor for a broadcaster's pass. Nothing else: no HTTP beyond
 * finding the key, no pings. Built and run by bench/run only.
 *
 *   bare_server PORT [--broadcast]      (listens on 127.0.0.1)
 */
#define _GNU_SOURCE /* memmem, accept4 */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { READ_SIZE = 1024, WRITE_SIZE = 1024 + 14 };

struct connection {
    int fd;
    int index; /* in `subscribers`, with --broadcast */
    unsigned short have;
    unsigned char upgraded;
    unsigned char in[READ_SIZE];
    unsigned char out[WRITE_SIZE];
};

static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
static const char countFrame[] = "\x81\x0c{\"count\":0}\n";

static int broadcasting;
static struct connection **subscribers;
static int subscriberCount;

static void subscribe(struct connection *c)
{
    c->index = subscriberCount;
    subscribers[subscriberCount++] = c;
    (void)send(c->fd, countFrame, sizeof countFrame - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

static void broadcast(void)
{
    for (int i = 0; i < subscriberCount; ++i)
        (void)send(subscribers[i]->fd, countFrame, sizeof countFrame - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

/* Closing the descriptor also takes it out of the epoll set. */
static void drop(struct connection *c)
{
    if (broadcasting && c->upgraded) {
        subscribers[c->index] = subscribers[--subscriberCount];
        subscribers[c->index]->index = c->index;
    }
    close(c->fd);
    free(c);
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* The 101 response for the request in c->in, or 0 when the request is not whole or has
 * no key. */
static size_t answer_upgrade(struct connection *c)
{
    if (c->have < 4 || memmem(c->in, c->have, "\r\n\r\n", 4) == NULL)
        return 0;
    static const char name[] = "Sec-WebSocket-Key: ";
    const unsigned char *key = memmem(c->in, c->have, name, sizeof name - 1);
    if (key == NULL)
        return 0;
    key += sizeof name - 1;
    const unsigned char *end = memmem(key, c->in + c->have - key, "\r\n", 2);
    if (end == NULL || end - key > 64)
        return 0;
    unsigned char input[64 + sizeof guid];
    size_t keySize = (size_t)(end - key);
    memcpy(input, key, keySize);
    memcpy(input + keySize, guid, sizeof guid - 1);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(input, keySize + sizeof guid - 1, digest);
    static const char head[] =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    memcpy(c->out, head, sizeof head - 1);
    int encoded = EVP_EncodeBlock(c->out + sizeof head - 1, digest, SHA_DIGEST_LENGTH);
    size_t size = sizeof head - 1 + (size_t)encoded;
    memcpy(c->out + size, "\r\n\r\n", 4);
    return size + 4;
}

/* Returns 0 when the connection is to be dropped. */
static int on_readable(struct connection *c)
{
    for (;;) {
        ssize_t n = read(c->fd, c->in + c->have, READ_SIZE - c->have);
        if (n == 0)
            return 0;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        c->have += (size_t)n;
        if (!c->upgraded) {
            size_t size = answer_upgrade(c);
            if (size == 0)
                return c->have < READ_SIZE;
            if (write(c->fd, c->out, size) != (ssize_t)size)
                return 0;
            c->upgraded = 1;
            c->have = 0;
            if (broadcasting)
                subscribe(c);
            continue;
        }
        /* A masked close frame with a status: echo the status, then close. Data frames are
         * dropped whole as they come; the benchmark sends none. */
        if (c->have >= 8 && (c->in[0] & 0x0f) == 8) {
            unsigned char echo[4] = {0x88, 2, (unsigned char)(c->in[6] ^ c->in[2]), (unsigned char)(c->in[7] ^ c->in[3])};
            (void)write(c->fd, echo, sizeof echo);
            return 0;
        }
        if (c->have == READ_SIZE)
            c->have = 0;
    }
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--broadcast") != 0)) {
        fprintf(stderr, "usage: bare_server PORT [--broadcast]\n");
        return 2;
    }
    broadcasting = argc == 3;
    subscribers = malloc(sizeof *subscribers * 1048576);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    /* What wstally sets on its listener, for its accepted sockets to inherit. */
    int seconds = 15, probes = 9;
    setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(listener, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(listener, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    setsockopt(listener, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    setsockopt(listener, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 4096) != 0) {
        perror("bare_server: listen");
        return 1;
    }
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    struct epoll_event ready[256];
    double nextPass = now() + 1;
    for (;;) {
        int timeout = -1;
        if (broadcasting) {
            double left = nextPass - now();
            if (left <= 0) {
                broadcast();
                nextPass = now() + 1;
                left = 1;
            }
            timeout = (int)(left * 1000) + 1;
        }
        int count = epoll_wait(epoll, ready, 256, timeout);
        for (int i = 0; i < count; ++i) {
            struct connection *c = ready[i].data.ptr;
            if (c == NULL) {
                for (;;) {
                    int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0)
                        break;
                    c = malloc(sizeof *c);
                    c->fd = fd;
                    c->upgraded = 0;
                    c->have = 0;
                    struct epoll_event watch = {.events = EPOLLIN | EPOLLRDHUP | EPOLLET, .data.ptr = c};
                    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watch);
                    if (!on_readable(c))
                        drop(c);
                }
                continue;
            }
            if (!on_readable(c))
                drop(c);
        }
    }
}
