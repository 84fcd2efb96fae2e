/* Hostile clients every server of the HTTP layer meets, shared by bench/mcp_hostile.c and
 * bench/sandbox_load.c: clients that pipeline requests for large answers and never read, clients
 * that read large answers and then idle, bodies sent without reading, and the newcomer who must
 * still be served meanwhile. Each case prints one line: the server's peak and current memory
 * (VmHWM, VmRSS in KiB) and how long the newcomer waited for its answer's head. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double layer_now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void layer_pause_ms(int ms) {
  struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000 * 1000};
  nanosleep(&pause, NULL);
}

static int layer_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

static long layer_kib(int pid, const char* field) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* file = fopen(path, "r");
  long value = -1;
  if (!file) return value;
  while (fgets(line, sizeof line, file)) {
    if (strncmp(line, field, strlen(field)) == 0) value = atol(line + strlen(field) + 1);
  }
  fclose(file);
  return value;
}

/* Sends `times` copies of `request` back to back, as many as the kernel takes without waiting. */
static void layer_pipeline(int fd, const char* request, size_t size, int times) {
  for (int i = 0; i < times; ++i) {
    size_t at = 0;
    while (at < size) {
      ssize_t n = send(fd, request + at, size - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) return;
      at += (size_t)n;
    }
  }
}

/* Sends all of `data`, waiting as needed (at most 10 s in all); whether it did. */
static int layer_send_all(int fd, const char* data, size_t size) {
  const double until = layer_now_ms() + 10000;
  while (size > 0) {
    struct pollfd ready = {fd, POLLOUT, 0};
    int left = (int)(until - layer_now_ms());
    if (left <= 0 || poll(&ready, 1, left) <= 0) return 0;
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return 0;
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

/* Reads one whole answer with a Content-Length body (or up to the last chunk of a chunked one)
 * within `wait_ms`; its status, 0 when none came whole. Keeps at most `room` bytes of it in
 * `kept` (the head and the start of the body); its whole size in *size when given. */
static int layer_read_answer(int fd, int wait_ms, char* kept, size_t room, size_t* size) {
  static __thread char buf[1 << 16];
  size_t got = 0, want = 0, used = 0;
  int status = 0, chunked = 0;
  const double until = layer_now_ms() + wait_ms;
  kept[0] = '\0';
  for (;;) {
    if (want > 0 && got >= want) break;
    if (chunked && used > 5 && strstr(kept, "0\r\n\r\n")) break;
    struct pollfd ready = {fd, POLLIN, 0};
    int left = (int)(until - layer_now_ms());
    if (left <= 0 || poll(&ready, 1, left) <= 0) return 0;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return want > 0 && got >= want ? status : 0;
    if (used + 1 < room) {
      size_t take = (size_t)n < room - 1 - used ? (size_t)n : room - 1 - used;
      memcpy(kept + used, buf, take);
      used += take;
      kept[used] = '\0';
    }
    got += (size_t)n;
    char* head_end = strstr(kept, "\r\n\r\n");
    if (!status && head_end) {
      sscanf(kept, "HTTP/1.1 %d", &status);
      char* length = strcasestr(kept, "\r\ncontent-length:");
      if (length && length < head_end) want = (size_t)(head_end + 4 - kept) + (size_t)atoll(length + 17);
      chunked = strcasestr(kept, "chunked") != NULL;
      if (!length && !chunked) break;
    }
  }
  if (size) *size = got;
  return status;
}

/* A newcomer: `request` on a fresh connection; the status of its answer (0: none within 5 s)
 * and how long it took in *took. */
static int layer_newcomer(int port, const char* request, double* took) {
  const double start = layer_now_ms();
  int fd = layer_connect(port);
  int status = 0;
  char kept[4096];
  if (fd >= 0 && layer_send_all(fd, request, strlen(request))) status = layer_read_answer(fd, 5000, kept, sizeof kept, NULL);
  if (fd >= 0) close(fd);
  *took = layer_now_ms() - start;
  return status;
}

/* Three newcomers a second apart while the hostile clients hold on; the worst is reported. */
static void layer_report(const char* name, int port, int pid, const char* newcomer, const char* figures) {
  int worst_status = 200;
  double worst_ms = 0;
  for (int i = 0; i < 3; ++i) {
    double took = 0;
    const int status = layer_newcomer(port, newcomer, &took);
    if (status != 200) worst_status = status;
    if (took > worst_ms) worst_ms = took;
    layer_pause_ms(1000);
  }
  printf("case=%s peak_rss_kib=%ld rss_kib=%ld newcomer_status=%d newcomer_worst_ms=%.0f served_within_1s=%s %s\n", name,
         layer_kib(pid, "VmHWM:"), layer_kib(pid, "VmRSS:"), worst_status, worst_ms,
         worst_status == 200 && worst_ms <= 1000 ? "yes" : "NO", figures);
  fflush(stdout);
}

/* `clients` connections that each pipeline `times` copies of `request` and never read. */
static int* layer_never_reading(int port, int clients, const char* request, int times) {
  int* fds = calloc((size_t)clients, sizeof *fds);
  for (int i = 0; i < clients; ++i) {
    fds[i] = layer_connect(port);
    if (fds[i] >= 0) layer_pipeline(fds[i], request, strlen(request), times);
  }
  /* The server writes what it can meanwhile. */
  layer_pause_ms(2000);
  return fds;
}

/* `clients` connections that each read `times` answers to `request` whole, then stay idle; the
 * largest answer's size in *largest. */
static int* layer_idle_after(int port, int clients, const char* request, int times, size_t* largest) {
  int* fds = calloc((size_t)clients, sizeof *fds);
  char kept[256];
  for (int i = 0; i < clients; ++i) {
    fds[i] = layer_connect(port);
    for (int t = 0; t < times && fds[i] >= 0; ++t) {
      size_t size = 0;
      if (!layer_send_all(fds[i], request, strlen(request)) ||
          layer_read_answer(fds[i], 30000, kept, sizeof kept, &size) == 0) {
        close(fds[i]);
        fds[i] = -1;
      }
      if (size > *largest) *largest = size;
    }
  }
  return fds;
}

static void layer_close_all(int* fds, int count) {
  for (int i = 0; i < count; ++i) {
    if (fds[i] >= 0) close(fds[i]);
  }
  free(fds);
}
