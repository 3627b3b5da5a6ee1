/* startpoll: one timed start of nimbrel-server, used by bench/startup.sh.
 *
 *   startpoll SERVER DATA_DIR DOWNLOAD_ROOT LOGFILE
 *
 * Picks a free loopback port, starts SERVER with posix_spawn (DATA_DIR, DOWNLOAD_ROOT, HOST,
 * PORT in its environment, output to LOGFILE), and polls GET /api/health with raw sockets: a
 * refused connection is retried after 1 ms; a connection that is accepted simply waits for the
 * reply. The clock runs from just before posix_spawn to the moment the "HTTP/1.1 200" status line
 * arrives. Then it sends five more health requests, waits 200 ms, reads VmRSS, VmHWM and Threads
 * from /proc/PID/status, stops the server with SIGTERM (SIGKILL after 5 s) and prints one line:
 *
 *   startup_us=N oncpu_us=N runqueue_us=N nowait_us=N rss_kb=N hwm_kb=N threads=N attempts=N stop_ms=N
 *
 * oncpu_us and runqueue_us come from /proc/PID/task/TID/schedstat at the moment the server became
 * healthy: the CPU time the start-up took, and how long it sat runnable waiting for a busy CPU.
 * nowait_us is startup_us less that wait: an estimate of the start-up on an idle machine.
 *
 * Written in C so that the poller itself costs next to nothing beside the server on two cores.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static void sleep_us(long us) {
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, NULL);
}

static int free_port(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 ||
      getsockname(fd, (struct sockaddr*)&a, &len) != 0) {
    perror("startpoll: free port");
    exit(2);
  }
  close(fd);
  return ntohs(a.sin_port);
}

/* 1: answered 200; 0: refused or not 200 (try again); -1: accepted but no reply in time. */
static int health_once(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return 0;
  }
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char req[128];
  int n = snprintf(req, sizeof req,
                   "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", port);
  if (write(fd, req, (size_t)n) != n) {
    close(fd);
    return 0;
  }
  char buf[64];
  size_t got = 0;
  while (got < 12) {
    ssize_t r = read(fd, buf + got, sizeof buf - 1 - got);
    if (r <= 0) {
      close(fd);
      return (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? -1 : 0;
    }
    got += (size_t)r;
  }
  close(fd);
  return memcmp(buf, "HTTP/1.1 200", 12) == 0 ? 1 : 0;
}

static long status_field(pid_t pid, const char* key) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long value = -1;
  size_t klen = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, klen) == 0 && line[klen] == ':') {
      value = strtol(line + klen + 1, NULL, 10);
      break;
    }
  }
  fclose(f);
  return value;
}

/* Sums /proc/PID/task/TID/schedstat over the live threads: time on a CPU and time spent runnable
 * but waiting for one, in microseconds. What is left of the wall time was spent blocked (disk
 * syncs, sleeps). */
static void cpu_times(pid_t pid, long long* on_cpu_us, long long* waiting_us) {
  *on_cpu_us = *waiting_us = 0;
  char path[96];
  snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
  DIR* dir = opendir(path);
  if (!dir) return;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.') continue;
    char file[320];
    snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", (int)pid, e->d_name);
    FILE* f = fopen(file, "r");
    if (!f) continue;
    unsigned long long run = 0, wait = 0;
    if (fscanf(f, "%llu %llu", &run, &wait) == 2) {
      *on_cpu_us += (long long)(run / 1000);
      *waiting_us += (long long)(wait / 1000);
    }
    fclose(f);
  }
  closedir(dir);
}

static int stop_server(pid_t pid) {
  long long t0 = now_us();
  kill(pid, SIGTERM);
  for (;;) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return (int)((now_us() - t0) / 1000);
    if (now_us() - t0 > 5000000LL) {
      kill(pid, SIGKILL);
      waitpid(pid, NULL, 0);
      return -1;
    }
    sleep_us(1000);
  }
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: startpoll SERVER DATA_DIR DOWNLOAD_ROOT LOGFILE\n");
    return 2;
  }
  int port = free_port();
  char port_text[16];
  snprintf(port_text, sizeof port_text, "%d", port);
  setenv("DATA_DIR", argv[2], 1);
  setenv("DOWNLOAD_ROOT", argv[3], 1);
  setenv("HOST", "127.0.0.1", 1);
  setenv("PORT", port_text, 1);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  char* child_argv[] = {argv[1], NULL};

  pid_t pid;
  long long t0 = now_us();
  int rc = posix_spawn(&pid, argv[1], &fa, NULL, child_argv, environ);
  if (rc != 0) {
    fprintf(stderr, "startpoll: cannot start %s: %s\n", argv[1], strerror(rc));
    return 2;
  }
  long attempts = 0;
  long long t1 = 0, on_cpu_us = 0, waiting_us = 0;
  for (;;) {
    ++attempts;
    int r = health_once(port);
    if (r == 1) {
      t1 = now_us();
      cpu_times(pid, &on_cpu_us, &waiting_us);
      break;
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "startpoll: server exited before it was healthy (see %s)\n", argv[4]);
      return 1;
    }
    if (r < 0 || now_us() - t0 > 10000000LL) {
      fprintf(stderr, "startpoll: server not healthy within 10 s\n");
      stop_server(pid);
      return 1;
    }
    sleep_us(1000);
  }
  for (int i = 0; i < 5; ++i) health_once(port);
  sleep_us(200000);
  long rss = status_field(pid, "VmRSS");
  long hwm = status_field(pid, "VmHWM");
  long threads = status_field(pid, "Threads");
  int stop_ms = stop_server(pid);
  printf(
      "startup_us=%lld oncpu_us=%lld runqueue_us=%lld nowait_us=%lld "
      "rss_kb=%ld hwm_kb=%ld threads=%ld attempts=%ld stop_ms=%d\n",
      t1 - t0, on_cpu_us, waiting_us, t1 - t0 - waiting_us, rss, hwm, threads, attempts, stop_ms);
  return 0;
}
