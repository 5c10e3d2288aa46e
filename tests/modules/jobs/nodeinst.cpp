// A minimal instance program for the node-link tests: hands its standard input and
// output (two pipes) to kvjobs' published entry 2 and exits with what it returns (0 the
// link ended, 2 it could not run). Optional argument: the log level.
#include <cstdlib>

#include "jobslink.h"

int main(int argc, char **argv) {
  if (argc > 1) jobssetloglevel(std::atoi(argv[1]));
  return jobsstartdispatch(0, 1, 0, nullptr);
}
