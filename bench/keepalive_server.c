/* The connection-reuse benchmark's server: like fixed_server.c, the same item as JSON for every
 * request, but connections stay open for further requests (HTTP/1.1 keep-alive), each on a thread
 * of its own. TLS with --tls CERT KEY. Prints the chosen port on one line when ready, then serves
 * until killed. A request head must arrive in one piece per read loop; bodies are not expected. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char BODY[] =
    "{\"category\":\"Phones\",\"category_id\":1,\"condition\":\"used\",\"created_at\":\"2025-01-02T14:00:00.000Z\","
    "\"currency\":\"CNY\",\"description\":\"Unlocked phone, light scratches on the frame, battery at 91%.\","
    "\"id\":1,\"image_ids\":[],\"price\":3299.0,\"price_cents\":329900,\"seller\":{\"display_name\":\"Demo Seller\","
    "\"id\":2,\"username\":\"demo_seller\"},\"status\":\"active\",\"structured_attributes\":{\"brand\":\"Acme\","
    "\"storage_gb\":128},\"title\":\"Acme phone 128 GB\",\"trust_score\":0.92}";

static SSL_CTX *ctx = NULL;
static char answer[4096];
static size_t answer_size = 0;

static int read_some(SSL *ssl, int fd, char *buffer, size_t room) {
  return ssl ? SSL_read(ssl, buffer, (int)room) : (int)recv(fd, buffer, room, 0);
}

static int write_all(SSL *ssl, int fd, const char *data, size_t size) {
  while (size > 0) {
    int n = ssl ? SSL_write(ssl, data, (int)size) : (int)send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* Answers every complete head in the buffer, keeps what follows the last one. */
static void *serve(void *arg) {
  int fd = (int)(intptr_t)arg;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL *ssl = NULL;
  if (ctx != NULL) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) goto done;
  }
  char buffer[16384];
  size_t used = 0;
  for (;;) {
    int n = read_some(ssl, fd, buffer + used, sizeof buffer - 1 - used);
    if (n <= 0) break;
    used += (size_t)n;
    buffer[used] = '\0';
    char *end;
    while ((end = strstr(buffer, "\r\n\r\n")) != NULL) {
      if (write_all(ssl, fd, answer, answer_size) != 0) goto done;
      size_t consumed = (size_t)(end + 4 - buffer);
      memmove(buffer, buffer + consumed, used - consumed + 1);
      used -= consumed;
    }
    if (used == sizeof buffer - 1) break;
  }
done:
  SSL_free(ssl);
  ERR_clear_error();
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "--tls") == 0) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == NULL || SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
  } else if (argc != 1) {
    fprintf(stderr, "usage: %s [--tls CERT KEY]\n", argv[0]);
    return 64;
  }
  signal(SIGPIPE, SIG_IGN);
  answer_size = (size_t)snprintf(answer, sizeof answer,
                                 "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %zu\r\n\r\n%s",
                                 sizeof BODY - 1, BODY);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 128) != 0 ||
      getsockname(listener, (struct sockaddr *)&addr, &len) != 0) {
    perror("listen");
    return 1;
  }
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    pthread_t thread;
    if (pthread_create(&thread, NULL, serve, (void *)(intptr_t)fd) != 0) {
      close(fd);
      continue;
    }
    pthread_detach(thread);
  }
}
