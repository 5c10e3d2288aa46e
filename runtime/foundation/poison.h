// Marks for AddressSanitizer on memory that the runtime's own managers cut from larger
// chunks: a block is poisoned while nobody owns it (free space, recycled, released)
// and unpoisoned when handed out, so the sanitizer sees use-after-free and overflow
// inside a chunk too. Outside sanitizer builds every function here is empty.
// The sanitizer keeps one mark per 8 bytes, the first k bytes of a granule usable:
// a region that starts or ends inside a granule is poisoned only where that is
// exact and may be unpoisoned a little beyond its ends, never the other way round.
#ifndef KV_POISON_H
#define KV_POISON_H

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_POISONING 1
#endif
#endif
#if !defined(KV_POISONING) && defined(__SANITIZE_ADDRESS__)
#define KV_POISONING 1
#endif

#ifdef KV_POISONING
#include <sanitizer/asan_interface.h>
// Functions that walk the links kept inside poisoned blocks (free lists).
#define KV_UNPOISONED_ACCESS __attribute__((no_sanitize_address))
inline constexpr bool kvpoisoning = true;
#else
#define KV_UNPOISONED_ACCESS
inline constexpr bool kvpoisoning = false;
#endif

// The region is owned by nobody: any access is reported.
inline void kvpoison(const void *start, size_t length) {
#ifdef KV_POISONING
  if (length) ASAN_POISON_MEMORY_REGION(start, length);
#else
  (void)start, (void)length;
#endif
}

// The region is handed out: accesses are allowed again.
inline void kvunpoison(const void *start, size_t length) {
#ifdef KV_POISONING
  if (length) ASAN_UNPOISON_MEMORY_REGION(start, length);
#else
  (void)start, (void)length;
#endif
}

// Copies bytes that may lie in poisoned regions (a manager's whole contents, live
// and recycled blocks alike) without a report: byte by byte, so no checked
// memcpy is involved.
KV_UNPOISONED_ACCESS inline void kvcopyunchecked(void *to, const void *from, size_t length) {
  auto *d = static_cast<volatile char *>(to);
  auto *s = static_cast<const volatile char *>(from);
  for (size_t i = 0; i < length; ++i) d[i] = s[i];
}

#endif
