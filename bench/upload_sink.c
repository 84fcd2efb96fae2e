/* The upload benchmark's marketplace: takes each request on 127.0.0.1 whole (the head, then as many
 * body bytes as its Content-Length announces, all discarded), answers with one image id per part
 * boundary seen at the start of a line ("\r\n--" or the first "--"), and closes the connection. One
 * connection at a time. Prints the chosen port on one line when ready, then serves until killed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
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

/* Reads the head into `head` (NUL-terminated); the body bytes read with it are left at *body_start. */
static ssize_t read_head(int fd, char* head, size_t capacity, char** body_start) {
  size_t used = 0;
  for (;;) {
    ssize_t n = recv(fd, head + used, capacity - 1 - used, 0);
    if (n <= 0) return -1;
    used += (size_t)n;
    head[used] = '\0';
    char* end = strstr(head, "\r\n\r\n");
    if (end != NULL) {
      *body_start = end + 4;
      return (ssize_t)used;
    }
    if (used == capacity - 1) return -1;
  }
}

static unsigned long long content_length(const char* head) {
  for (const char* line = strstr(head, "\r\n"); line != NULL; line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, "content-length:", 15) == 0) return strtoull(line + 17, NULL, 10);
  }
  return 0;
}

int main(void) {
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, (struct sockaddr*)&addr, &len) != 0) {
    perror("listen");
    return 1;
  }
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);

  static char head[65536];
  static char buffer[1 << 16];
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    char* body = NULL;
    ssize_t used = read_head(fd, head, sizeof head, &body);
    if (used < 0) {
      close(fd);
      continue;
    }
    unsigned long long left = content_length(head);
    unsigned long long parts = 0;
    /* Count the part delimiters: a line that starts with "--" in the body. Good enough for a
     * benchmark whose file contents are zeros. */
    char previous[2] = {'\n', '\n'};
    size_t in_head = (size_t)(head + used - body);
    const char* chunk = body;
    size_t chunk_size = in_head;
    for (;;) {
      for (size_t i = 0; i < chunk_size && left > 0; ++i, --left) {
        if (previous[0] == '\n' && previous[1] == '-' && chunk[i] == '-') ++parts;
        previous[0] = previous[1];
        previous[1] = chunk[i];
      }
      if (left == 0) break;
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      chunk = buffer;
      chunk_size = (size_t)n;
    }
    /* The closing delimiter is no part. */
    if (parts > 0) --parts;
    char answer[1 << 12];
    char ids[1 << 11] = "";
    for (unsigned long long i = 1; i <= parts && strlen(ids) + 32 < sizeof ids; ++i) {
      char id[32];
      snprintf(id, sizeof id, "%s{\"id\":\"i%llu\"}", i > 1 ? "," : "", i);
      strcat(ids, id);
    }
    char json[(1 << 11) + 64];
    int json_size = snprintf(json, sizeof json, "{\"images\":[%s]}", ids);
    int size = snprintf(answer, sizeof answer,
                        "HTTP/1.1 201 Created\r\ncontent-type: application/json\r\ncontent-length: %d\r\n"
                        "connection: close\r\n\r\n%s",
                        json_size, json);
    write_all(fd, answer, (size_t)size);
    close(fd);
  }
}
