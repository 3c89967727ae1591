/* The send baseline: one POST over a plain socket, as `pelmark send` makes
 * it, with no library but libc. Takes http://HOST:PORT/PATH (HOST a
 * numeric IPv4 address) and the body; reads the answer until its
 * Content-Length is in, and fails unless the status is 200.
 *
 *   post http://127.0.0.1:8080/bench hello
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int fail(const char* what) {
  fprintf(stderr, "post: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3 || strncmp(argv[1], "http://", 7) != 0) {
    return fail("usage: post http://HOST:PORT/PATH BODY");
  }
  char host[64];
  const char* authority = argv[1] + 7;
  const char* colon = strchr(authority, ':');
  const char* path = strchr(authority, '/');
  if (colon == NULL || path == NULL || colon > path ||
      (size_t)(colon - authority) >= sizeof host) {
    return fail("the URL needs a host, a port and a path");
  }
  memcpy(host, authority, (size_t)(colon - authority));
  host[colon - authority] = '\0';
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons((uint16_t)atoi(colon + 1))};
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    return fail("the host must be an IPv4 address");
  }

  const char* body = argv[2];
  char request[4096];
  int length = snprintf(request, sizeof request,
                        "POST %s HTTP/1.1\r\n"
                        "Host: %.*s\r\n"
                        "User-Agent: post\r\n"
                        "Accept: */*\r\n"
                        "Accept-Encoding: gzip\r\n"
                        "Title: T\r\n"
                        "Priority: high\r\n"
                        "Tags: a,b\r\n"
                        "Content-Length: %zu\r\n"
                        "\r\n"
                        "%s",
                        path, (int)(path - authority), authority, strlen(body),
                        body);
  if (length < 0 || (size_t)length >= sizeof request) {
    return fail("request too long");
  }

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    return fail("connect");
  }
  for (int sent = 0; sent < length;) {
    ssize_t n = send(fd, request + sent, (size_t)(length - sent), 0);
    if (n <= 0) return fail("send");
    sent += (int)n;
  }

  /* The head, then as much of the body as Content-Length says. */
  char answer[65536];
  size_t got = 0;
  const char* head_end = NULL;
  long want = -1;
  for (;;) {
    if (got == sizeof answer - 1) return fail("answer too long");
    ssize_t n = recv(fd, answer + got, sizeof answer - 1 - got, 0);
    if (n < 0) return fail("recv");
    if (n == 0) break;
    got += (size_t)n;
    answer[got] = '\0';
    if (head_end == NULL && (head_end = strstr(answer, "\r\n\r\n")) != NULL) {
      head_end += 4;
      const char* field = strcasestr(answer, "\r\nContent-Length:");
      if (field != NULL && field < head_end) want = atol(field + 17);
    }
    if (head_end != NULL && want >= 0 &&
        got - (size_t)(head_end - answer) >= (size_t)want) {
      break;
    }
  }
  close(fd);
  if (strncmp(answer, "HTTP/1.1 200", 12) != 0) {
    fwrite(answer, 1, got, stderr);
    return fail("status not 200");
  }
  return 0;
}
