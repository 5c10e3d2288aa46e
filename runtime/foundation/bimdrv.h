// The hidden "!bim" driver that BIM files are read and written through (digest
// trailer, signature and cipher ranges) and the BIM extension bridge to the
// cryptography module. Not for: the BIM format itself (reader and writer).
#ifndef KV_BIMDRV_H
#define KV_BIMDRV_H

#include "kvda_ni.h"
#include "kvda_rt.h"
#include "runtime/foundation/md5.h"

// State of one BIM file read or written, valid until its "!bim:" stream closes.
struct kvbimfile {
  char *filename;
  int digestend;
  int signstart;
  int signend;
  int cipherstart;
  int cipherend;
  int bytesread;
  uint32_t session;  // the header check word: the cryptography's session number
  int digestsaltsel;
  unsigned char expdigest[16];
  unsigned char *lastblock;
  int lastlen;
  unsigned char savedbyte;
  kvmd5ctx digest;
  int maskstart;
  int masklen;  // 17 when the mask takes part in the digest, else 0
  unsigned char mask[17];
  char *verifkey;
  void *signctx;
  void *cipherctx;
};

// The driver's definition (one driver, then the end).
extern kviodrvdef kvbimdrivers[];

// 1 when `path` names a file directly inside a directory of the module search path
// (a '/' after the directory, no further '/' and no ".." in the rest), else 0.
int kvbim_inmoddir(const char *path);

#endif
