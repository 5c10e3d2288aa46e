// MD5 message digest (RFC 1321), used for the trailer digest of BIM files.
// Not for: security; the cryptography module signs and enciphers.
#ifndef KV_MD5_H
#define KV_MD5_H

#include <cstddef>
#include <cstdint>

// Incremental digest state: the words A, B, C, D, the bit count and a partial block.
struct kvmd5ctx {
  uint32_t state[4];
  uint64_t bits;
  unsigned char block[64];
};

enum { KV_MD5_SIZE = 16 };

void kvmd5_init(kvmd5ctx *ctx);
void kvmd5_update(kvmd5ctx *ctx, const void *data, std::size_t length);
// Pads, appends the length and writes the 16-byte digest. ctx must be restarted after.
void kvmd5_final(kvmd5ctx *ctx, std::uint8_t digest[KV_MD5_SIZE]);

#endif
