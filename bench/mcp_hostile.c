/* Hostile clients of kestrova-mcp --listen, for bench/mcp_hostile.sh: holds idle and trickling
 * connections, sends chunked bodies far over the cap with and without the secret, and meanwhile
 * times one ordinary client (initialize, then get_item). Prints one line per phase: what happened
 * and the server's peak and current memory (VmHWM, VmRSS of /proc/PID/status, in KiB).
 * Usage: mcp_hostile PORT SECRET PID IDLE TRICKLE
 * Or one case of bench/hostile_layer.h against a fresh server, with a stateless ping as the
 * newcomer: mcp_hostile case NAME PORT SECRET PID */
#define _GNU_SOURCE /* strcasestr */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "hostile_layer.h"

/* Loads one server process over loopback while reading its memory from /proc. The usual run opens
   idle and trickling connections, keeps them open through an ordinary client, two rounds of
   oversized uploads and a second ordinary client, then closes everything, with a report line after
   each phase. The `case` form runs a single scenario through the layer_ helpers instead. The port,
   secret and process id are set once in main before any thread starts, and the threads only read
   them. */
static int port;
static const char* secret;
static int server_pid;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* Gives -1 when no connection could be made; callers store that value and skip it when sending or
   closing. */
static int connect_server(void) {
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

/* `field` includes its colon, as in "VmHWM:". For a line "VmHWM:", tab, "5120 kB", the number is
   read from offset 7, past the tab, and atol stops at the unit, giving 5120. The result is -1 if
   the process is gone or the field is absent. */
static long status_kib(const char* field) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", server_pid);
  FILE* file = fopen(path, "r");
  long value = -1;
  if (!file) return value;
  while (fgets(line, sizeof line, file)) {
    if (strncmp(line, field, strlen(field)) == 0) value = atol(line + strlen(field) + 1);
  }
  fclose(file);
  return value;
}

/* The columns are separated by tabs: phase, what happened, peak, current. The peak covers the
   server's whole life, so it cannot fall from one phase to the next. */
static void report(const char* phase, const char* what) {
  printf("%s\t%s\t%ld\t%ld\n", phase, what, status_kib("VmHWM:"), status_kib("VmRSS:"));
  fflush(stdout);
}

/* Reads until an answer's head has arrived (or the connection ends, or 10 s pass); its status. */
static int read_status(int fd, char* buffer, size_t room) {
  /* The buffer must already hold a terminated string, because it is searched before the first byte
     is received. Bytes of the body that came along with the head stay in it, and a caller can go
     on from there. */
  size_t used = 0;
  double deadline = now_ms() + 10000;
  while (used + 1 < room && !strstr(buffer, "\r\n\r\n")) {
    struct pollfd ready = {fd, POLLIN, 0};
    /* The time left is worked out anew on each pass, so a server that drips bytes cannot stretch
       the 10 seconds. */
    int left = (int)(deadline - now_ms());
    if (left <= 0 || poll(&ready, 1, left) <= 0) break;
    ssize_t n = recv(fd, buffer + used, room - 1 - used, 0);
    if (n <= 0) break;
    used += (size_t)n;
    buffer[used] = '\0';
  }
  buffer[used] = '\0';
  /* Stays 0 when nothing arrived or the text is not an HTTP/1.1 status line. */
  int status = 0;
  sscanf(buffer, "HTTP/1.1 %d", &status);
  return status;
}

/* Idle and trickling connections ------------------------------------------------------------- */

static int* trickling;
static int trickle_count;
/* Cleared by main to end the trickle thread, which looks at it once per round. */
static atomic_int trickle_on = 1;

/* Sends one byte per second on every trickling connection. HEAD is repeated without end and has no
   blank line, even where its end meets its start, so the request head never completes. */
static void* trickle(void* unused) {
  (void)unused;
  static const char HEAD[] = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  size_t at = 0;
  while (atomic_load(&trickle_on)) {
    for (int i = 0; i < trickle_count; ++i) {
      if (trickling[i] >= 0 && send(trickling[i], HEAD + at % (sizeof HEAD - 1), 1, MSG_NOSIGNAL) != 1) {
        /* A failed send means the connection is gone. It is replaced at once to keep the number
           held steady; a slot whose reconnect fails stays at -1 and is passed over from then on. */
        close(trickling[i]);
        trickling[i] = connect_server();
      }
    }
    ++at;
    sleep(1);
  }
  return NULL;
}

/* Chunked bodies over the cap ----------------------------------------------------------------- */

struct upload {
  /* Selects both the header sent and the status expected: 413 with the secret, 401 without. */
  int with_secret;
  long long sent; /* body bytes the server took before it refused */
  int status;
};

/* The 7 bytes are the size line "10000" in hexadecimal (65536) with its CRLF, and the last 2 are
   the CRLF that closes the chunk. All upload threads send from this one buffer without changing
   it. */
static char chunk[7 + 65536 + 2]; /* one chunk of 64 KiB, framing included; filled in main */

/* Offers the body until the server stops taking it, then reads the status. If no connection is
   made, `sent` and `status` keep the zeros set by uploads, which counts as a wrong answer. */
static void* chunked_upload(void* arg) {
  struct upload* upload = arg;
  int fd = connect_server();
  if (fd < 0) return NULL;
  char head[512];
  int length = snprintf(head, sizeof head,
                        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n%s%s%s"
                        "Transfer-Encoding: chunked\r\n\r\n",
                        upload->with_secret ? "Authorization: Bearer " : "", upload->with_secret ? secret : "",
                        upload->with_secret ? "\r\n" : "");
  send(fd, head, (size_t)length, MSG_NOSIGNAL);
  /* That is 4096 chunks of 64 KiB. */
  const long long total = 256LL << 20;
  /* 256 MiB of chunks, or until the server will take no more within a second. */
  for (long long body = 0; body < total; body += 65536) {
    struct pollfd ready = {fd, POLLOUT, 0};
    if (poll(&ready, 1, 1000) <= 0 || (ready.revents & (POLLERR | POLLHUP))) break;
    /* The socket is blocking, so send waits until the whole chunk is taken; a short count means
       the connection broke. Only whole chunks are added to `sent`. */
    if (send(fd, chunk, sizeof chunk, MSG_NOSIGNAL) != (ssize_t)sizeof chunk) break;
    upload->sent = body + 65536;
  }
  /* Zeroed because read_status searches it first. The answer is read even after a failed send,
     since a refusal may already be waiting in the socket. */
  char answer[4096] = {0};
  upload->status = read_status(fd, answer, sizeof answer);
  close(fd);
  return NULL;
}

/* `count` may be at most 16, the size of both arrays. Each thread writes into its own element of
   `state`, which lives on this stack, so all of them are joined before the function returns. */
static void uploads(int with_secret, int count) {
  pthread_t threads[16];
  struct upload state[16];
  for (int i = 0; i < count; ++i) {
    state[i] = (struct upload){with_secret, 0, 0};
    pthread_create(&threads[i], NULL, chunked_upload, &state[i]);
  }
  long long most = 0;
  int statuses_ok = 1;
  for (int i = 0; i < count; ++i) {
    pthread_join(threads[i], NULL);
    if (state[i].sent > most) most = state[i].sent;
    /* One connection with another status turns the whole phase into "OTHER". */
    if (state[i].status != (with_secret ? 413 : 401)) statuses_ok = 0;
  }
  char what[160];
  snprintf(what, sizeof what, "%d connections, each offering 256 MiB; at most %.1f MiB sent; answered %s", count,
           (double)most / (1 << 20), statuses_ok ? (with_secret ? "413" : "401") : "OTHER");
  report(with_secret ? "chunked over the cap, with the secret" : "chunked, without the secret", what);
}

/* One ordinary client ------------------------------------------------------------------------- */

static int post(int fd, const char* session, const char* body, char* answer, size_t room) {
  char request[2048];
  /* The session header is three pieces that all become empty when `session` is NULL, as for
     initialize, which has no session yet. */
  int length = snprintf(request, sizeof request,
                        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                        "Content-Type: application/json\r\nAccept: application/json\r\n%s%s%s"
                        "Content-Length: %zu\r\n\r\n%s",
                        secret, session ? "Mcp-Session-Id: " : "", session ? session : "", session ? "\r\n" : "",
                        strlen(body), body);
  send(fd, request, (size_t)length, MSG_NOSIGNAL);
  /* Clears the previous answer, which read_status would otherwise take for a finished head; it
     also keeps the text terminated for strlen below. */
  memset(answer, 0, room);
  int status = read_status(fd, answer, room);
  /* The body follows the head: read what Content-Length says. */
  char* head_end = strstr(answer, "\r\n\r\n");
  char* declared = strcasestr(answer, "content-length:");
  if (head_end && declared) {
    /* 15 is the length of "content-length:", and atol skips the space after it. With a head of 200
       bytes and a declared 1000, `want` is 1200; if 500 bytes are already here, the loop fetches
       the other 700. */
    size_t want = (size_t)(head_end + 4 - answer) + (size_t)atol(declared + 15);
    size_t used = strlen(answer);
    while (used < want && used + 1 < room) {
      ssize_t n = recv(fd, answer + used, room - 1 - used, 0);
      if (n <= 0) break;
      used += (size_t)n;
      answer[used] = '\0';
    }
  }
  return status;
}

/* Makes both calls on one connection, handing the session id from the first answer to the second
   request. The time includes connecting. */
static void ordinary_client(void) {
  double start = now_ms();
  int fd = connect_server();
  char answer[16384];
  int opened = fd >= 0
                   ? post(fd, NULL,
                          "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
                          "\"2025-11-25\",\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}",
                          answer, sizeof answer)
                   : 0;
  char session[128] = "";
  char* header = strcasestr(answer, "mcp-session-id: ");
  /* 16 is the length of the header name with its colon and space. The id runs up to the carriage
     return, cut at 127 characters to leave room for the terminator. */
  if (header) sscanf(header + 16, "%127[^\r]", session);
  int called = opened == 200 ? post(fd, session,
                                    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
                                    "\"get_item\",\"arguments\":{\"item_id\":1}}}",
                                    answer, sizeof answer)
                             : 0;
  /* A tool can fail inside an answer of status 200, so the result's own flag is checked too. */
  int good = called == 200 && strstr(answer, "\"isError\":false") != NULL;
  char what[160];
  snprintf(what, sizeof what, "initialize %d, get_item %d%s, both in %.1f ms", opened, called,
           good ? " with its item" : " WITHOUT its item", now_ms() - start);
  if (fd >= 0) close(fd);
  report("an ordinary client meanwhile", what);
}

/* The layer's hostile cases ---------------------------------------------------------------- */

/* A POST to /mcp; `extra` header lines (each ending in CRLF) or NULL. */
static char* mcp_post(const char* session, const char* body, int with_secret, const char* extra) {
  /* The 1024 spare bytes hold the request line and headers, including the secret, session and
     `extra`. The caller frees the result. */
  size_t room = strlen(body) + 1024;
  char* request = malloc(room);
  snprintf(request, room,
           "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n%s%s%sContent-Type: application/json\r\n"
           "Accept: application/json, text/event-stream\r\n%s%s%s%sContent-Length: %zu\r\n\r\n%s",
           with_secret ? "Authorization: Bearer " : "", with_secret ? secret : "", with_secret ? "\r\n" : "",
           session ? "Mcp-Session-Id: " : "", session ? session : "", session ? "\r\n" : "", extra ? extra : "",
           strlen(body), body);
  return request;
}

/* A stateless tools/list (about 10 KB of answer). */
static const char TOOLS_LIST[] =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\",\"params\":{\"_meta\":{"
    "\"io.modelcontextprotocol/protocolVersion\":\"2026-07-28\",\"io.modelcontextprotocol/clientCapabilities\":{}}}}";
/* These repeat the version and method given in the TOOLS_LIST body, so change both together. */
static const char TOOLS_LIST_HEADERS[] = "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/list\r\n";
static const char INITIALIZE[] =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
    "\"2025-11-25\",\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}";

/* One sender's work: hostile_case fills in and later frees `request`, and the thread writes the
   other three fields, which may be read only after the join. */
struct big_body {
  char* request;
  int status;
  size_t answer;
  double took;
};

/* Sends one large request, then waits up to 20 s for its answer. */
static void* send_body(void* arg) {
  struct big_body* big = arg;
  const double start = now_ms();
  int fd = connect_server();
  char kept[512];
  if (fd >= 0 && layer_send_all(fd, big->request, strlen(big->request))) {
    big->status = layer_read_answer(fd, 20000, kept, sizeof kept, &big->answer);
  }
  big->took = now_ms() - start;
  if (fd >= 0) close(fd);
  return NULL;
}

/* A JSON-RPC request of about `size` bytes: `prefix`, then `item` repeated, then `suffix`. */
static char* repeated_body(const char* prefix, const char* item, const char* suffix, size_t size) {
  /* The loop leaves room for a comma, the next item and the suffix. With a prefix of 30, an item
     of 5, a suffix of 3 and a size of 50, two items fit: 30, 35, then 41 with the comma, and the
     body ends at 44 bytes. The caller frees it. */
  char* body = malloc(size + 256);
  size_t used = (size_t)sprintf(body, "%s", prefix);
  const size_t item_size = strlen(item);
  for (int first = 1; used + item_size + strlen(suffix) + 2 < size; first = 0) {
    if (!first) body[used++] = ',';
    memcpy(body + used, item, item_size);
    used += item_size;
  }
  strcpy(body + used, suffix);
  return body;
}

/* Sets up the named load, then has layer_report time newcomers against it, and releases the
   connections last. Returns 64 for an unknown name. */
static int hostile_case(const char* name) {
  char* newcomer = mcp_post(NULL, "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}", 1, NULL);
  char figures[256] = "";
  int* fds = NULL;
  int count = 0;
  if (strcmp(name, "pipeline-secret") == 0 || strcmp(name, "pipeline-no-secret") == 0) {
    char* request = mcp_post(NULL, TOOLS_LIST, strcmp(name, "pipeline-secret") == 0, TOOLS_LIST_HEADERS);
    /* At 50 requests each, up to 35,000 answers are asked for and none is read. */
    count = 700;
    fds = layer_never_reading(port, count, request, 50);
    snprintf(figures, sizeof figures, "clients=%d pipelined=50 request=tools/list", count);
    free(request);
  } else if (strcmp(name, "idle-after") == 0) {
    char* request = mcp_post(NULL, TOOLS_LIST, 1, TOOLS_LIST_HEADERS);
    size_t largest = 0;
    count = 100;
    fds = layer_idle_after(port, count, request, 2, &largest);
    snprintf(figures, sizeof figures, "clients=%d answers_each=2 answer_bytes=%zu", count, largest);
    free(request);
  } else if (strcmp(name, "streams") == 0) {
    char* request = mcp_post(NULL, INITIALIZE, 1, NULL);
    count = 256;
    fds = calloc((size_t)count, sizeof *fds);
    int open = 0;
    for (int i = 0; i < count; ++i) {
      char kept[4096];
      char session[128] = "";
      fds[i] = connect_server();
      if (fds[i] < 0 || !layer_send_all(fds[i], request, strlen(request)) ||
          layer_read_answer(fds[i], 5000, kept, sizeof kept, NULL) != 200) {
        /* The slot keeps its socket or -1; layer_close_all deals with either. */
        continue;
      }
      char* header = strcasestr(kept, "mcp-session-id: ");
      if (header) sscanf(header + 16, "%127[^\r]", session);
      char get[512];
      snprintf(get, sizeof get,
               "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\nAccept: text/event-stream\r\n"
               "Mcp-Session-Id: %s\r\n\r\n",
               secret, session);
      layer_send_all(fds[i], get, strlen(get));
      char head[1024] = "";
      /* Only the head is awaited, because an event stream has no end to wait for. The connection
         then stays open as one of the held streams. */
      if (read_status(fds[i], head, sizeof head) == 200) ++open;
    }
    snprintf(figures, sizeof figures, "streams_opened=%d", open);
    free(request);
  } else if (strcmp(name, "big-numbers") == 0 || strcmp(name, "repeated-names") == 0) {
    const int numbers = strcmp(name, "big-numbers") == 0;
    /* 1e999 is beyond the range of a double, and about 1.4 million copies fill 8 MiB. The other
       body repeats the same member name about half a million times in 6 MiB. */
    char* body = numbers ? repeated_body("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"n\":[", "1e999",
                                         "]}}", (size_t)8 << 20)
                         : repeated_body("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
                                         "\"get_item\",\"arguments\":{",
                                         "\"item_id\":1", "}}}", (size_t)6 << 20);
    /* At most 4, the size of the two arrays below. */
    const int senders = numbers ? 4 : 1;
    struct big_body bigs[4];
    pthread_t threads[4];
    for (int i = 0; i < senders; ++i) {
      bigs[i] = (struct big_body){mcp_post(NULL, body, 1, NULL), 0, 0, 0};
      pthread_create(&threads[i], NULL, send_body, &bigs[i]);
    }
    /* Gives the large requests a head start, so that the newcomers arrive while they are being
       handled. */
    layer_pause_ms(1000);
    /* This case prints two lines under the same name: this one with the senders still running, and
       the one at the end of the function after all have finished. */
    layer_report(name, port, server_pid, newcomer, "(newcomer while the bodies are read)");
    double slowest = 0;
    size_t largest = 0;
    int statuses = 0;
    for (int i = 0; i < senders; ++i) {
      pthread_join(threads[i], NULL);
      if (bigs[i].took > slowest) slowest = bigs[i].took;
      if (bigs[i].answer > largest) largest = bigs[i].answer;
      statuses = bigs[i].status;
      free(bigs[i].request);
    }
    free(body);
    snprintf(figures, sizeof figures, "bodies=%d body_mib=%d slowest_answer_ms=%.0f answer_status=%d answer_bytes=%zu",
             senders, numbers ? 8 : 6, slowest, statuses, largest);
  } else {
    fprintf(stderr, "mcp_hostile: unknown case %s\n", name);
    return 64;
  }
  /* Comes before the connections are closed, so the memory figures include what the server holds
     for them. */
  layer_report(name, port, server_pid, newcomer, figures);
  if (fds) layer_close_all(fds, count);
  free(newcomer);
  return 0;
}

int main(int argc, char** argv) {
  /* Both forms have the same number of arguments, so the word "case" has to be tested first. */
  if (argc == 6 && strcmp(argv[1], "case") == 0) {
    signal(SIGPIPE, SIG_IGN);
    port = atoi(argv[3]);
    secret = argv[4];
    server_pid = atoi(argv[5]);
    return hostile_case(argv[2]);
  }
  if (argc != 6) {
    fprintf(stderr, "usage: mcp_hostile PORT SECRET PID IDLE TRICKLE\n");
    return 64;
  }
  signal(SIGPIPE, SIG_IGN);
  /* Must be done before uploads runs. The filler is spaces, which JSON allows before a value, so
     the body never becomes a complete document. */
  memcpy(chunk, "10000\r\n", 7);
  memset(chunk + 7, ' ', 65536);
  memcpy(chunk + 7 + 65536, "\r\n", 2);
  port = atoi(argv[1]);
  secret = argv[2];
  server_pid = atoi(argv[3]);
  int idle = atoi(argv[4]);
  trickle_count = atoi(argv[5]);
  report("started", "no client yet");

  int* idle_fds = calloc((size_t)idle, sizeof(int));
  for (int i = 0; i < idle; ++i) idle_fds[i] = connect_server();
  trickling = calloc((size_t)trickle_count, sizeof(int));
  for (int i = 0; i < trickle_count; ++i) trickling[i] = connect_server();
  pthread_t trickler;
  /* The array and its count are complete before this thread starts. From here until the join only
     the thread touches the slots, as no lock guards them. */
  pthread_create(&trickler, NULL, trickle, NULL);
  char what[160];
  snprintf(what, sizeof what, "%d idle and %d trickling connections opened", idle, trickle_count);
  report("held", what);

  /* Runs before and after the uploads, with the idle and trickling connections held both times, so
     the two timings can be compared. */
  ordinary_client();
  uploads(0, 8);
  uploads(1, 2);
  ordinary_client();

  atomic_store(&trickle_on, 0);
  /* May take about a second while the thread sleeps. Closing the sockets earlier could race with
     the thread, which replaces them. */
  pthread_join(trickler, NULL);
  for (int i = 0; i < idle; ++i) {
    if (idle_fds[i] >= 0) close(idle_fds[i]);
  }
  for (int i = 0; i < trickle_count; ++i) {
    if (trickling[i] >= 0) close(trickling[i]);
  }
  /* Shows how much memory the server still holds just after the clients have gone. */
  report("end", "every connection closed");
  return 0;
}
