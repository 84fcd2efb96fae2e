/* The client's hostile peers for bench/client_hostile.sh.
 *
 *   client_hostile trailers     listens on 127.0.0.1, prints the port on one line, and answers each
 *                               connection (one thread each) with a complete chunked JSON body
 *                               followed by trailer lines without end, until the client hangs up or
 *                               120 seconds pass.
 *   client_hostile silent-dns A binds UDP port 53 of the loopback address A (root), prints "ready",
 *                               and takes every query without ever answering, until killed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

static void* endless_trailers(void* arg) {
  int fd = (int)(intptr_t)arg;
  char request[8192];
  size_t used = 0;
  /* The request head, whole, before the answer. */
  while (used < sizeof request - 1) {
    ssize_t n = recv(fd, request + used, sizeof request - 1 - used, 0);
    if (n <= 0) break;
    used += (size_t)n;
    request[used] = '\0';
    if (strstr(request, "\r\n\r\n") != NULL) break;
  }
  static const char head[] =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
      "8\r\n{\"id\":1}\r\n0\r\n";
  char trailers[65536];
  for (size_t at = 0; at + 13 <= sizeof trailers; at += 13) memcpy(trailers + at, "x-trailer: y\n", 13);
  const size_t trailer_bytes = sizeof trailers / 13 * 13;
  const time_t end = time(NULL) + 120;
  if (write_all(fd, head, sizeof head - 1) == 0) {
    while (time(NULL) < end && write_all(fd, trailers, trailer_bytes) == 0) {
    }
  }
  close(fd);
  return NULL;
}

static int serve_trailers(void) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in local = {0};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  if (listener < 0 || bind(listener, (struct sockaddr*)&local, sizeof local) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, (struct sockaddr*)&local, &size) != 0) {
    perror("client_hostile: listen");
    return 1;
  }
  printf("%d\n", ntohs(local.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    pthread_t thread;
    if (pthread_create(&thread, NULL, endless_trailers, (void*)(intptr_t)fd) != 0) {
      close(fd);
      continue;
    }
    pthread_detach(thread);
  }
}

static int silent_dns(const char* address) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in local = {0};
  local.sin_family = AF_INET;
  local.sin_port = htons(53);
  if (fd < 0 || inet_pton(AF_INET, address, &local.sin_addr) != 1 ||
      bind(fd, (struct sockaddr*)&local, sizeof local) != 0) {
    perror("client_hostile: bind port 53");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  char query[512];
  for (;;) (void)recv(fd, query, sizeof query, 0);
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "trailers") == 0) return serve_trailers();
  if (argc == 3 && strcmp(argv[1], "silent-dns") == 0) return silent_dns(argv[2]);
  fprintf(stderr, "usage: client_hostile trailers | client_hostile silent-dns ADDRESS\n");
  return 64;
}
