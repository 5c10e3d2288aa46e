// Decoder of coded blocks: the compiler's compression of the code and string area of
// BIM files (a byte table and per-byte bit codes), with an optional key mask.
// Not for: reading streams (the caller supplies a byte source) or the BIM format.
#ifndef KV_BLKDECODE_H
#define KV_BLKDECODE_H

#include <cstddef>
#include <cstdint>

// Where a coded block's bytes come from: read(owner, dst, length) returns the number
// of bytes copied (fewer at the end), or a negative number on error. The stream
// wrapper passes the byte reader of the current input stream.
struct kvblksource {
  int (*read)(void *owner, void *dst, unsigned length);
  void *owner;
};

// Decodes one coded block into out. Returns outlen when the block delivered that
// many bytes, -1 otherwise. key (keylen bytes, may be null or 0) masks the table.
// Reads no code byte beyond the one holding the last code needed.
int kvblkdecode_from(kvblksource source, std::uint8_t *out, int outlen, const std::uint8_t *key, int keylen);

// The same over a byte buffer.
int kvblkdecode_buffer(const std::uint8_t *block, std::size_t size, std::uint8_t *out, int outlen,
                       const std::uint8_t *key, int keylen);

#endif
