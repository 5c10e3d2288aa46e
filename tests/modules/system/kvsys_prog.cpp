// A small program for the tests of started programs. Its options run in order:
//   -a ARG...   prints every following argument as "[ARG]", one a line, and stops
//   -o TEXT     prints TEXT and a newline on standard output
//   -e TEXT     prints TEXT and a newline on standard error
//   -c          copies standard input to standard output, line by line, flushing each
//   -r          reads standard input to its end and prints "input: N bytes"
//   -v NAME     prints "NAME=VALUE", or "NAME unset"
//   -d          prints the working directory
//   -f          prints "descriptors:" and every open descriptor above 2
//   -b N        prints N lines of 63 'x' and a newline, then "end"
//   -s MS       sleeps MS milliseconds
//   -k SIG      ends itself with the signal
//   -x CODE     exits with the code
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void listdescriptors() {
  std::printf("descriptors:");
  DIR *d = opendir("/proc/self/fd");
  const int own = d ? dirfd(d) : -1;
  for (dirent *e = d ? readdir(d) : nullptr; e; e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != own) std::printf(" %d", fd);
  }
  if (d) closedir(d);
  std::printf("\n");
}

void echo() {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin)) {
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
}

void sleepms(long ms) {
  const timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *opt = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : "";
    if (!std::strcmp(opt, "-a")) {
      for (++i; i < argc; ++i) std::printf("[%s]\n", argv[i]);
      break;
    }
    if (!std::strcmp(opt, "-c")) {
      echo();
    } else if (!std::strcmp(opt, "-r")) {
      long n = 0;
      while (std::getchar() != EOF) ++n;
      std::printf("input: %ld bytes\n", n);
    } else if (!std::strcmp(opt, "-d")) {
      char dir[PATH_MAX];
      std::printf("%s\n", getcwd(dir, sizeof dir) ? dir : "?");
    } else if (!std::strcmp(opt, "-f")) {
      listdescriptors();
    } else if (!std::strcmp(opt, "-o")) {
      std::printf("%s\n", value);
      ++i;
    } else if (!std::strcmp(opt, "-e")) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", value);
      ++i;
    } else if (!std::strcmp(opt, "-v")) {
      const char *v = std::getenv(value);
      if (v) {
        std::printf("%s=%s\n", value, v);
      } else {
        std::printf("%s unset\n", value);
      }
      ++i;
    } else if (!std::strcmp(opt, "-b")) {
      for (long n = std::atol(value); n > 0; --n)
        std::printf("%s\n", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
      std::printf("end\n");
      ++i;
    } else if (!std::strcmp(opt, "-s")) {
      std::fflush(stdout);
      sleepms(std::atol(value));
      ++i;
    } else if (!std::strcmp(opt, "-k")) {
      std::fflush(stdout);
      raise(std::atoi(value));
      ++i;
    } else if (!std::strcmp(opt, "-x")) {
      std::fflush(stdout);
      return std::atoi(value);
    } else {
      std::fprintf(stderr, "kvsys_prog: unknown option %s\n", opt);
      return 99;
    }
  }
  return 0;
}
