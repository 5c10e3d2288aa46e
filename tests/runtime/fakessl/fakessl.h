// The published table of the test-only stand-in for kvssl: kvssl's table as the runtime's
// BIM bridge reads it, followed by the tests' hook, which no caller of kvssl's table sees.
#ifndef KAVRI_TESTS_FAKESSL_H
#define KAVRI_TESTS_FAKESSL_H

#include "kvssl.h"

struct fakessl_table {
  kvssl_table ssl;
  // Contexts created and not yet freed: the tests check that the bridge frees them all.
  int (*live)(void);
};

#endif
