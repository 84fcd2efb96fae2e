/* Times whole commands in interleaved rounds: every round runs each command once, in the given
 * order (A B A B ... for two), so that a change in the machine's load touches all of them alike.
 * No shell: each command is executed directly, its output thrown away.
 *
 * Usage: pairs ROUNDS WARMUP -- LABEL PROGRAM ARG... [-- LABEL PROGRAM ARG...]...
 * A label starting with '!' may exit non-zero (the '!' is dropped).
 * Prints one line per command: label, then the median, minimum and maximum wall-clock time, the
 * median CPU time (user + system) in milliseconds, and the largest peak resident memory in KiB.
 * Exits 1 when a command cannot start, or exits non-zero without leave. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct command {
  const char *label;
  char **argv;
  int may_fail;
  double *wall, *cpu;
  long max_rss_kib;
};

static int compare(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *values, int n) {
  qsort(values, (size_t)n, sizeof *values, compare);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* Runs one command; returns 0 when it ran as required. */
static int run(struct command *c, int slot) {
  const double start = now_ms();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(c->argv[0], c->argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  const double wall = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127 || (!c->may_fail && WEXITSTATUS(status) != 0)) {
    fprintf(stderr, "pairs: %s (%s) exited with status %d\n", c->label, c->argv[0],
            WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return -1;
  }
  if (slot >= 0) {
    c->wall[slot] = wall;
    c->cpu[slot] = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                   (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    if (usage.ru_maxrss > c->max_rss_kib) c->max_rss_kib = usage.ru_maxrss;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 6 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: pairs ROUNDS WARMUP -- LABEL PROGRAM ARG... [-- LABEL PROGRAM ARG...]...\n");
    return 2;
  }
  const int rounds = atoi(argv[1]), warmup = atoi(argv[2]);
  if (rounds < 1 || warmup < 0) return 2;
  struct command commands[16];
  int n = 0;
  for (int i = 3; i < argc && n < 16;) {
    /* argv[i] is "--": a label, a program and its arguments follow, up to the next "--" */
    int end = i + 1;
    while (end < argc && strcmp(argv[end], "--") != 0) end++;
    if (end - i < 3) {
      fprintf(stderr, "pairs: a command needs a label and a program\n");
      return 2;
    }
    struct command *c = &commands[n++];
    c->may_fail = argv[i + 1][0] == '!';
    c->label = argv[i + 1] + c->may_fail;
    c->argv = &argv[i + 2];
    argv[end < argc ? end : argc] = NULL; /* argv[argc] is NULL already */
    c->wall = calloc((size_t)rounds, sizeof(double));
    c->cpu = calloc((size_t)rounds, sizeof(double));
    c->max_rss_kib = 0;
    i = end;
  }
  for (int round = -warmup; round < rounds; round++) {
    for (int k = 0; k < n; k++) {
      if (run(&commands[k], round) != 0) return 1;
    }
  }
  for (int k = 0; k < n; k++) {
    struct command *c = &commands[k];
    double sorted[rounds];
    memcpy(sorted, c->wall, sizeof sorted);
    qsort(sorted, (size_t)rounds, sizeof(double), compare);
    printf("%s %.3f %.3f %.3f %.3f %ld\n", c->label, median(c->wall, rounds), sorted[0], sorted[rounds - 1],
           median(c->cpu, rounds), c->max_rss_kib);
  }
  return 0;
}
