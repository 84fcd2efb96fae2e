/* The benchmarks' fixed-answer server: every connection on 127.0.0.1 gets the same item as JSON,
 * then the connection closes. One connection at a time, plain HTTP or TLS (--tls CERT KEY).
 * Prints the chosen port on one line when ready, then serves until killed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* One response is formatted in full at startup, and each accepted connection is then handled to
   its end inside main before the next is accepted. For every client the path is an optional TLS
   handshake, read_head, write_all and close. A null `ssl` is what makes both helpers use the plain
   socket instead of OpenSSL. */
static const char BODY[] =
    "{\"category\":\"Phones\",\"category_id\":1,\"condition\":\"used\",\"created_at\":\"2025-01-02T14:00:00.000Z\","
    "\"currency\":\"CNY\",\"description\":\"Unlocked phone, light scratches on the frame, battery at 91%.\","
    "\"id\":1,\"image_ids\":[],\"price\":3299.0,\"price_cents\":329900,\"seller\":{\"display_name\":\"Demo Seller\","
    "\"id\":2,\"username\":\"demo_seller\"},\"status\":\"active\",\"structured_attributes\":{\"brand\":\"Acme\","
    "\"storage_gb\":128},\"title\":\"Acme phone 128 GB\",\"trust_score\":0.92}";

/* Returns 0 once the blank line that ends a request head has arrived, and -1 if the peer closes, a
   read fails or 8191 bytes pass without one. What the request asks for is not looked at. */
static int read_head(SSL *ssl, int fd) {
  char buffer[8192];
  size_t used = 0;
  for (;;) {
    /* One byte is held back for the terminator that strstr needs. */
    int n = ssl ? SSL_read(ssl, buffer + used, (int)(sizeof buffer - 1 - used))
                : (int)recv(fd, buffer + used, sizeof buffer - 1 - used, 0);
    if (n <= 0) return -1;
    used += (size_t)n;
    buffer[used] = '\0';
    if (strstr(buffer, "\r\n\r\n") != NULL) return 0;
    if (used == sizeof buffer - 1) return -1;
  }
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

int main(int argc, char **argv) {
  SSL_CTX *ctx = NULL;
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
  /* MSG_NOSIGNAL covers only the plain send; OpenSSL writes to the socket itself, and a client
     hanging up then would otherwise kill the process. */
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  /* The port was left at 0, so the kernel picks a free one and getsockname reads it back. */
  if (bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 128) != 0 ||
      getsockname(listener, (struct sockaddr *)&addr, &len) != 0) {
    perror("listen");
    return 1;
  }
  printf("%d\n", ntohs(addr.sin_port));
  /* Output to a pipe is buffered and main never returns, so a waiting script would not see the
     port without this. */
  fflush(stdout);

  char answer[4096];
  int answer_size = snprintf(answer, sizeof answer,
                             "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %zu\r\n"
                             "connection: close\r\n\r\n%s",
                             sizeof BODY - 1, BODY);
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    SSL *ssl = NULL;
    if (ctx != NULL) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
    }
    /* Each step runs only if the one before it succeeded, so the TLS close notice goes out only
       after a whole answer. */
    if ((ssl == NULL || SSL_accept(ssl) == 1) && read_head(ssl, fd) == 0 &&
        write_all(ssl, fd, answer, (size_t)answer_size) == 0 && ssl != NULL)
      SSL_shutdown(ssl);
    SSL_free(ssl);
    /* The error queue belongs to the thread and outlives the connection. */
    ERR_clear_error();
    close(fd);
  }
}
