/* The least a wrapper can add: start argv[1..] with posix_spawnp, wait, pass the status on. */
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  (void)argc;
  pid_t pid;
  if (posix_spawnp(&pid, argv[1], 0, 0, argv + 1, environ) != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
