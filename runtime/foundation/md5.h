// MD5 message digest (RFC 1321), used for the trailer digest of BIM files; exported to
// modules through kvda_rt.h, where the record and the functions are declared.
// Not for: security; the cryptography module signs and enciphers.
#ifndef KV_MD5_H
#define KV_MD5_H

#include <cstddef>
#include <cstdint>

#include "kvda_rt.h"

#endif
