/* A shared object for the cases of started programs' environment: preloaded into a
 * program (LD_PRELOAD), its constructor leaves the file preload.mark in the program's
 * working directory, which shows that a program ran code the model chose. */
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_mark(void) {
  const int fd = open("preload.mark", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (write(fd, "loaded\n", 7) != 7) {
  }
  close(fd);
}
