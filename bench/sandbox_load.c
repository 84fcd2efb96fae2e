// Load and hostile-connection driver for kestrova-sandbox, used by bench/sandbox_load.sh.
//
//   sandbox_load trade PORT KESTROVA TOKEN AGENTS CALLS IDLE TRICKLE
//     Opens IDLE connections that never send and TRICKLE connections that send one header byte
//     every 2 s (each reopened whenever the sandbox closes it), then runs AGENTS concurrent agents,
//     each making CALLS calls of the real kestrova binary (place-order, pay-order, get-order,
//     get-wallet in turn). Meanwhile a probe sends plain requests one after another. Prints one
//     line: calls, failures, p50/p95/max latency in ms, how often the sandbox closed a held
//     connection, and the probe's p95 (the sandbox's answer time without process start-up).
//
//   sandbox_load headers PORT PID CONNECTIONS MIB
//     Sends CONNECTIONS requests at once, each with MIB MiB of header lines and no token, and
//     prints the sandbox's resident memory before and its peak (VmHWM) after.
//
//   sandbox_load hostile PORT PID TOKEN CASE
//     Plays one hostile client against a fresh sandbox while a probe asks for the wallet with
//     TOKEN, and prints what the sandbox answered, the probe's slowest answer and the sandbox's
//     peak memory (VmHWM). CASE: bare-lf (16 heads ending in bare line feeds), slow-bodies (40
//     bodies declared 100000 bytes long, sent a byte a second for 12 s), held (300 idle and 70
//     trickling connections for 12 s), members (4 JSON bodies of 600,000 unknown members at once),
//     parts (a form of 75,000 empty parts), chunked (a chunked body of 9 MiB).
//
//   sandbox_load layer PORT PID TOKEN ADMIN CASE
//     One case of bench/hostile_layer.h against a fresh sandbox, a GET /api/health as the
//     newcomer: pipeline-admin (700 clients each pipelining two GET /__sandbox/requests?limit=200
//     of about 4 MB after the log was filled, never reading), pipeline-open (800 clients each
//     pipelining 300 GET /__sandbox/openapi.json without a token, never reading), idle-after (100
//     clients that read two request logs whole, then idle).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "hostile_layer.h"

static int port;
static const char* kestrova;
static const char* token;
static char base_url[64];

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int connect_sandbox(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// --- held connections ----------------------------------------------------------------------------

struct held {
  int fd;
  int trickle;
  size_t sent;
};
static struct held* held;
static int held_count;
static atomic_int holding = 1;
static atomic_long reopened;

static const char TRICKLE_HEAD[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

static void* hold_connections(void* unused) {
  (void)unused;
  struct pollfd* fds = calloc((size_t)held_count, sizeof *fds);
  double next_byte = now_ms();
  while (atomic_load(&holding)) {
    for (int i = 0; i < held_count; ++i) {
      fds[i].fd = held[i].fd;
      fds[i].events = POLLIN;
      fds[i].revents = 0;
    }
    poll(fds, (nfds_t)held_count, 100);
    const int trickle_now = now_ms() >= next_byte;
    if (trickle_now) next_byte += 2000;
    for (int i = 0; i < held_count; ++i) {
      struct held* h = &held[i];
      int closed = h->fd < 0;
      if (!closed && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char sink[4096];
        const ssize_t n = recv(h->fd, sink, sizeof sink, MSG_DONTWAIT);
        closed = n == 0 || (n < 0 && errno != EAGAIN);
      }
      if (!closed && h->trickle && trickle_now) {
        const char byte = h->sent < sizeof TRICKLE_HEAD - 1 ? TRICKLE_HEAD[h->sent] : 'x';
        closed = send(h->fd, &byte, 1, MSG_NOSIGNAL) != 1;
        ++h->sent;
      }
      if (closed) {
        if (h->fd >= 0) close(h->fd);
        h->fd = connect_sandbox();
        h->sent = 0;
        atomic_fetch_add(&reopened, 1);
      }
    }
  }
  free(fds);
  return NULL;
}

// --- agents --------------------------------------------------------------------------------------

static int calls_per_agent;
static double* latencies;
static atomic_int next_latency;
static atomic_int failures;

// Runs kestrova with `args`; its standard output (up to `cap` bytes) goes to `out`. Returns the
// exit status, or -1.
static int run_kestrova(char* const args[], char* out, size_t cap) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    execv(kestrova, args);
    _exit(127);
  }
  close(pipe_fds[1]);
  size_t got = 0;
  ssize_t n;
  while ((n = read(pipe_fds[0], out + got, cap - 1 - got)) > 0) got += (size_t)n;
  out[got] = '\0';
  close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static long order_id(const char* json) {
  const char* at = strstr(json, "\"id\":");
  return at ? strtol(at + 5, NULL, 10) : -1;
}

static void* agent(void* arg) {
  const long index = (long)arg;
  char out[65536];
  char item[16], order[24] = "0";
  snprintf(item, sizeof item, "%ld", 1 + index % 20);
  for (int call = 0; call < calls_per_agent; ++call) {
    char* place[] = {(char*)kestrova, "--base-url", base_url, "--token", (char*)token, "place-order", "--item-id", item,
                     NULL};
    char* pay[] = {(char*)kestrova, "--base-url", base_url, "--token", (char*)token, "pay-order", "--order-id", order,
                   NULL};
    char* get[] = {(char*)kestrova, "--base-url", base_url, "--token", (char*)token, "get-order", "--order-id", order,
                   NULL};
    char* wallet[] = {(char*)kestrova, "--base-url", base_url, "--token", (char*)token, "get-wallet", NULL};
    char* const* args = call % 4 == 0 ? place : call % 4 == 1 ? pay : call % 4 == 2 ? get : wallet;
    const double start = now_ms();
    const int status = run_kestrova(args, out, sizeof out);
    latencies[atomic_fetch_add(&next_latency, 1)] = now_ms() - start;
    if (status != 0) atomic_fetch_add(&failures, 1);
    if (call % 4 == 0) snprintf(order, sizeof order, "%ld", order_id(out));
  }
  return NULL;
}

// One plain HTTP request at a time on a fresh connection while the agents run: the sandbox's own
// answer time, without the cost of starting a process.
static double* probes;
static int probe_count;
enum { MAX_PROBES = 100000 };
static atomic_int agents_running;

static void* probe(void* unused) {
  (void)unused;
  char request[256], answer[8192];
  const int size = snprintf(request, sizeof request,
                            "GET /api/v1/wallet HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Agent %s\r\n"
                            "Connection: close\r\n\r\n",
                            token);
  while (atomic_load(&agents_running) && probe_count < MAX_PROBES) {
    const double start = now_ms();
    const int fd = connect_sandbox();
    if (fd < 0) continue;
    if (send(fd, request, (size_t)size, MSG_NOSIGNAL) == size) {
      while (recv(fd, answer, sizeof answer, 0) > 0) {
      }
      probes[probe_count++] = now_ms() - start;
    }
    close(fd);
  }
  return NULL;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int trade(int agents, int idle, int trickle) {
  held_count = idle + trickle;
  held = calloc((size_t)(held_count > 0 ? held_count : 1), sizeof *held);
  for (int i = 0; i < held_count; ++i) {
    held[i].fd = connect_sandbox();
    held[i].trickle = i >= idle;
    if (held[i].fd < 0) {
      fprintf(stderr, "sandbox_load: cannot open held connection %d\n", i);
      return 1;
    }
  }
  pthread_t holder;
  if (held_count > 0) pthread_create(&holder, NULL, hold_connections, NULL);

  const int total = agents * calls_per_agent;
  latencies = calloc((size_t)total, sizeof *latencies);
  pthread_t* threads = calloc((size_t)agents, sizeof *threads);
  probes = calloc(MAX_PROBES, sizeof *probes);
  atomic_store(&agents_running, 1);
  pthread_t prober;
  pthread_create(&prober, NULL, probe, NULL);
  const double start = now_ms();
  for (long i = 0; i < agents; ++i) pthread_create(&threads[i], NULL, agent, (void*)i);
  for (int i = 0; i < agents; ++i) pthread_join(threads[i], NULL);
  const double elapsed = now_ms() - start;
  atomic_store(&agents_running, 0);
  pthread_join(prober, NULL);
  qsort(probes, (size_t)probe_count, sizeof *probes, by_value);
  const double probe_p95 = probe_count > 0 ? probes[(size_t)((probe_count * 95 + 99) / 100) - 1] : -1;
  atomic_store(&holding, 0);
  if (held_count > 0) pthread_join(holder, NULL);

  qsort(latencies, (size_t)total, sizeof *latencies, by_value);
  const double p50 = latencies[(size_t)(total * 50 / 100)];
  const double p95 = latencies[(size_t)((total * 95 + 99) / 100) - 1];
  printf(
      "calls=%d failures=%d p50_ms=%.1f p95_ms=%.1f max_ms=%.1f seconds=%.1f held=%d reopened=%ld probes=%d "
      "probe_p95_ms=%.2f\n",
      total, atomic_load(&failures), p50, p95, latencies[total - 1], elapsed / 1e3, held_count, atomic_load(&reopened),
      probe_count, probe_p95);
  return 0;
}

// --- header flood --------------------------------------------------------------------------------

static long status_kib(int pid, const char* field) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "r");
  long kib = -1;
  while (f && fgets(line, sizeof line, f)) {
    if (strncmp(line, field, strlen(field)) == 0) kib = strtol(line + strlen(field) + 1, NULL, 10);
  }
  if (f) fclose(f);
  return kib;
}

static long flood_mib;
static atomic_int answered_431;

static void* flood(void* unused) {
  (void)unused;
  const int fd = connect_sandbox();
  if (fd < 0) return NULL;
  static const char start[] = "GET /api/v1/wallet HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  char line[1024];
  memset(line, 'f', sizeof line);
  memcpy(line, "X-Fill: ", 8);
  line[sizeof line - 2] = '\r';
  line[sizeof line - 1] = '\n';
  int ok = send(fd, start, sizeof start - 1, MSG_NOSIGNAL) > 0;
  for (long i = 0; ok && i < flood_mib * 1024; ++i) ok = send(fd, line, sizeof line, MSG_NOSIGNAL) == sizeof line;
  char answer[512] = {0};
  if (recv(fd, answer, sizeof answer - 1, 0) > 0 && strncmp(answer, "HTTP/1.1 431", 12) == 0) {
    atomic_fetch_add(&answered_431, 1);
  }
  close(fd);
  return NULL;
}

static int headers(int pid, int connections) {
  const long before = status_kib(pid, "VmRSS:");
  pthread_t* threads = calloc((size_t)connections, sizeof *threads);
  for (int i = 0; i < connections; ++i) pthread_create(&threads[i], NULL, flood, NULL);
  for (int i = 0; i < connections; ++i) pthread_join(threads[i], NULL);
  printf("connections=%d mib_each=%ld answered_431=%d rss_before_kib=%ld peak_rss_kib=%ld\n", connections, flood_mib,
         atomic_load(&answered_431), before, status_kib(pid, "VmHWM:"));
  return 0;
}

// --- hostile clients ----------------------------------------------------------------------------

static int send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

// Sends `request` (which asks to close the connection) on a fresh connection and reads the
// answer to its end; its status (0 when none came) and its size in `bytes`.
static int exchange(const char* request, size_t size, size_t* bytes) {
  const int fd = connect_sandbox();
  if (fd < 0) return 0;
  send_all(fd, request, size);
  char buf[65536];
  char first[16] = {0};
  size_t got = 0;
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    if (got < sizeof first - 1) memcpy(first + got, buf, (size_t)n < sizeof first - 1 - got ? (size_t)n : sizeof first - 1 - got);
    got += (size_t)n;
  }
  close(fd);
  if (bytes) *bytes = got;
  return strncmp(first, "HTTP/1.1 ", 9) == 0 ? atoi(first + 9) : 0;
}

static char probe_request[512];
static int probe_size;
static atomic_int probing;
static atomic_int probe_failures;
static atomic_int probe_calls;
static double probe_max_ms;

// Asks for the wallet, one request after another, while the hostile client plays.
static void* wallet_probe(void* unused) {
  (void)unused;
  while (atomic_load(&probing)) {
    const double start = now_ms();
    const int status = exchange(probe_request, (size_t)probe_size, NULL);
    const double took = now_ms() - start;
    if (took > probe_max_ms) probe_max_ms = took;
    atomic_fetch_add(&probe_calls, 1);
    if (status != 200) atomic_fetch_add(&probe_failures, 1);
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return NULL;
}

struct big_request {
  char* data;
  size_t size;
  int status;
  size_t answer_bytes;
};

static void* send_big(void* arg) {
  struct big_request* r = arg;
  r->status = exchange(r->data, r->size, &r->answer_bytes);
  return NULL;
}

// A POST of `body` to `path` with `type`, asking to close the connection afterwards.
static struct big_request post_request(const char* path, const char* type, const char* body, size_t body_size) {
  struct big_request r = {0};
  r.data = malloc(body_size + 1024);
  const int head = snprintf(r.data, 1024,
                            "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Agent %s\r\nContent-Type: %s\r\n"
                            "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                            path, token, type, body_size);
  memcpy(r.data + head, body, body_size);
  r.size = (size_t)head + body_size;
  return r;
}

// Opens `count` connections, sends each `prefix`, then one byte every `interval_ms` for
// `seconds`; how many the sandbox answered or closed before the end, and the answers' statuses.
static void trickle(int count, const char* prefix, int interval_ms, int seconds, int* answered, int* closed) {
  int* fds = calloc((size_t)count, sizeof *fds);
  for (int i = 0; i < count; ++i) {
    fds[i] = connect_sandbox();
    if (fds[i] >= 0 && prefix) send_all(fds[i], prefix, strlen(prefix));
  }
  const double until = now_ms() + seconds * 1e3;
  while (now_ms() < until) {
    for (int i = 0; i < count; ++i) {
      if (fds[i] < 0) continue;
      char sink[4096];
      const ssize_t n = recv(fds[i], sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) ++*answered;
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ++*closed;
        close(fds[i]);
        fds[i] = -1;
        continue;
      }
      if (interval_ms > 0 && send(fds[i], "x", 1, MSG_NOSIGNAL) != 1) {
        ++*closed;
        close(fds[i]);
        fds[i] = -1;
      }
    }
    struct timespec pause = {interval_ms / 1000, (long)(interval_ms % 1000) * 1000 * 1000};
    if (interval_ms == 0) pause.tv_nsec = 200 * 1000 * 1000;
    nanosleep(&pause, NULL);
  }
  for (int i = 0; i < count; ++i) {
    if (fds[i] >= 0) close(fds[i]);
  }
  free(fds);
}

static int hostile(int pid, const char* which) {
  probe_size = snprintf(probe_request, sizeof probe_request,
                        "GET /api/v1/wallet HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Agent %s\r\n"
                        "Connection: close\r\n\r\n",
                        token);
  const long before = status_kib(pid, "VmHWM:");
  atomic_store(&probing, 1);
  pthread_t prober;
  pthread_create(&prober, NULL, wallet_probe, NULL);
  char outcome[256] = "";

  if (strcmp(which, "bare-lf") == 0) {
    int refused = 0;
    double slowest = 0;
    for (int i = 0; i < 16; ++i) {
      char request[512];
      const int size = snprintf(request, sizeof request,
                                "GET /api/v1/wallet HTTP/1.1\nHost: 127.0.0.1\nAuthorization: Agent %s\n\n", token);
      const double start = now_ms();
      if (exchange(request, (size_t)size, NULL) == 400) ++refused;
      if (now_ms() - start > slowest) slowest = now_ms() - start;
    }
    snprintf(outcome, sizeof outcome, "answered_400=%d/16 slowest_400_ms=%.1f", refused, slowest);
  } else if (strcmp(which, "slow-bodies") == 0 || strcmp(which, "held") == 0) {
    int answered = 0, closed = 0;
    if (strcmp(which, "held") == 0) {
      // The idle ones first, kept open while the trickling ones run.
      int* idle = calloc(300, sizeof *idle);
      for (int i = 0; i < 300; ++i) idle[i] = connect_sandbox();
      trickle(70, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 500, 12, &answered, &closed);
      for (int i = 0; i < 300; ++i) {
        if (idle[i] >= 0) close(idle[i]);
      }
      free(idle);
    } else {
      char prefix[512];
      snprintf(prefix, sizeof prefix,
               "POST /api/v1/orders HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Agent %s\r\n"
               "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{",
               token);
      trickle(40, prefix, 1000, 12, &answered, &closed);
    }
    snprintf(outcome, sizeof outcome, "held_for_s=12 answered=%d closed=%d", answered, closed);
  } else if (strcmp(which, "members") == 0 || strcmp(which, "parts") == 0 || strcmp(which, "chunked") == 0) {
    const int many = strcmp(which, "members") == 0 ? 4 : 1;
    char* body = malloc(10 * 1024 * 1024);
    size_t size = 0;
    struct big_request requests[4];
    if (strcmp(which, "members") == 0) {
      size += (size_t)sprintf(body, "{\"item_id\":5");
      for (int i = 0; i < 600000; ++i) size += (size_t)sprintf(body + size, ",\"m%d\":0", i);
      body[size++] = '}';
      for (int i = 0; i < many; ++i) requests[i] = post_request("/api/v1/orders", "application/json", body, size);
    } else if (strcmp(which, "parts") == 0) {
      static const char part[] = "--b0-b1\r\nContent-Disposition: form-data; name=\"files\"\r\n\r\n\r\n";
      for (int i = 0; i < 75000; ++i) {
        memcpy(body + size, part, sizeof part - 1);
        size += sizeof part - 1;
      }
      size += (size_t)sprintf(body + size, "--b0-b1--\r\n");
      requests[0] = post_request("/api/v1/images", "multipart/form-data; boundary=b0-b1", body, size);
    } else {
      struct big_request* r = &requests[0];
      r->data = malloc(10 * 1024 * 1024);
      r->size = (size_t)sprintf(r->data,
                                "POST /api/v1/orders HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Agent %s\r\n"
                                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                                token);
      for (int i = 0; i < 144; ++i) {
        r->size += (size_t)sprintf(r->data + r->size, "10000\r\n");
        memset(r->data + r->size, ' ', 0x10000);
        r->size += 0x10000;
        r->size += (size_t)sprintf(r->data + r->size, "\r\n");
      }
      r->size += (size_t)sprintf(r->data + r->size, "0\r\n\r\n");
    }
    pthread_t senders[4];
    for (int i = 0; i < many; ++i) pthread_create(&senders[i], NULL, send_big, &requests[i]);
    for (int i = 0; i < many; ++i) pthread_join(senders[i], NULL);
    size_t largest = 0;
    for (int i = 0; i < many; ++i) {
      if (requests[i].answer_bytes > largest) largest = requests[i].answer_bytes;
    }
    snprintf(outcome, sizeof outcome, "requests=%d body_bytes=%zu status=%d largest_answer_bytes=%zu", many,
             strcmp(which, "chunked") == 0 ? requests[0].size : size, requests[0].status, largest);
    for (int i = 0; i < many; ++i) free(requests[i].data);
    free(body);
  } else {
    fprintf(stderr, "sandbox_load: unknown hostile case %s\n", which);
    return 64;
  }
  atomic_store(&probing, 0);
  pthread_join(prober, NULL);
  printf("case=%s %s probe_calls=%d probe_failures=%d probe_max_ms=%.1f peak_before_kib=%ld peak_rss_kib=%ld\n", which,
         outcome, atomic_load(&probe_calls), atomic_load(&probe_failures), probe_max_ms, before,
         status_kib(pid, "VmHWM:"));
  return 0;
}

// Fills the request log to its byte cap: POSTs whose 60 KB bodies the log keeps.
static void fill_request_log(void) {
  static char body[60000];
  memset(body, 'a', sizeof body);
  for (int i = 0; i < 80; ++i) {
    struct big_request r = post_request("/api/v1/items", "text/plain", body, sizeof body);
    exchange(r.data, r.size, NULL);
    free(r.data);
  }
}

static int layer_case(int pid, const char* admin, const char* which) {
  static const char NEWCOMER[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  char request[512];
  char figures[256];
  int* fds = NULL;
  int count = 0;
  if (strcmp(which, "pipeline-admin") == 0 || strcmp(which, "idle-after") == 0) {
    fill_request_log();
    snprintf(request, sizeof request,
             "GET /__sandbox/requests?limit=200 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n", admin);
    if (strcmp(which, "idle-after") == 0) {
      size_t largest = 0;
      count = 100;
      fds = layer_idle_after(port, count, request, 2, &largest);
      snprintf(figures, sizeof figures, "clients=%d answers_each=2 answer_bytes=%zu", count, largest);
    } else {
      count = 700;
      fds = layer_never_reading(port, count, request, 2);
      snprintf(figures, sizeof figures, "clients=%d pipelined=2 request=request-log", count);
    }
  } else if (strcmp(which, "pipeline-open") == 0) {
    snprintf(request, sizeof request, "GET /__sandbox/openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    count = 800;
    fds = layer_never_reading(port, count, request, 300);
    snprintf(figures, sizeof figures, "clients=%d pipelined=300 request=openapi.json", count);
  } else {
    fprintf(stderr, "sandbox_load: unknown layer case %s\n", which);
    return 64;
  }
  layer_report(which, port, pid, NEWCOMER, figures);
  layer_close_all(fds, count);
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 7 && strcmp(argv[1], "layer") == 0) {
    port = atoi(argv[2]);
    token = argv[4];
    return layer_case(atoi(argv[3]), argv[5], argv[6]);
  }
  if (argc == 9 && strcmp(argv[1], "trade") == 0) {
    port = atoi(argv[2]);
    kestrova = argv[3];
    token = argv[4];
    calls_per_agent = atoi(argv[6]);
    snprintf(base_url, sizeof base_url, "http://127.0.0.1:%d/api", port);
    return trade(atoi(argv[5]), atoi(argv[7]), atoi(argv[8]));
  }
  if (argc == 6 && strcmp(argv[1], "headers") == 0) {
    port = atoi(argv[2]);
    flood_mib = atol(argv[5]);
    return headers(atoi(argv[3]), atoi(argv[4]));
  }
  if (argc == 6 && strcmp(argv[1], "hostile") == 0) {
    port = atoi(argv[2]);
    token = argv[4];
    return hostile(atoi(argv[3]), argv[5]);
  }
  fprintf(stderr,
          "usage: sandbox_load trade PORT KESTROVA TOKEN AGENTS CALLS IDLE TRICKLE\n"
          "       sandbox_load headers PORT PID CONNECTIONS MIB\n"
          "       sandbox_load hostile PORT PID TOKEN bare-lf|slow-bodies|held|members|parts|chunked\n"
          "       sandbox_load layer PORT PID TOKEN ADMIN pipeline-admin|pipeline-open|idle-after\n");
  return 64;
}
