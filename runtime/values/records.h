/* Records: the layout of record types (where each field lives in a value), the type
 * services that fit a type's field mix, completion of types declared before their field
 * types, and field access for the host, modules and data readers.
 * Not for reading or writing records in data files (the drivers do that by field). */
#ifndef KAVRI_RECORDS_H
#define KAVRI_RECORDS_H

#include <cstdint>

#include "runtime/values/valmodel.h"

inline constexpr int kvrecmaxfields = 1024;
inline constexpr uint32_t kvrecconst = 0x80000000u; /* constant mark of the count slot */

/* Services of one reference field's type. typendx: table index, -5 mpvar, -4 linctr. */
struct kvfieldsvc {
  uint32_t slot; /* 8-byte units */
  int32_t typendx;
  kvsvccreate create;
  kvsvcdelete del;
  kvsvccopy copy;
  kvsvccompare compare;
  void **owner;
};

/* Layout of a record type, kept in the model's general memory; slot 10 of the entry
 * points to it and slot 8 holds the value size. */
struct kvrecinfo {
  uint16_t nfields;
  uint16_t nreal;
  uint16_t nrefs;
  uint16_t increation; /* set while a value of the type is being created */
  const uint32_t *ftypes;
  const char *const *names;
  uint32_t countslot; /* 4-byte units */
  uint32_t *pos;      /* per field: 8-byte units, 4-byte units for integers, bytes for booleans */
  kvfieldsvc *svc;    /* one per reference field, declaration order */
};

inline kvrecinfo *kvrecinfoof(const kvutype *ut) { return static_cast<kvrecinfo *>(ut->data10); }

/* 0 done, 1 done but some field type had no create service yet, -1 refused. */
int kvrecordlayout(kvmodel *m, kvutype *ut, int nfields, const uint32_t *ftypes, const char *const *names);
/* Completes the service records left empty by the layout: 0, or 1 after a message. */
int complrecdat(kvexecctx *ctx, kvmodel *m, kvutype *ut);
/* Gives a copied type table's record entry service records of its own model. */
void kvcopyrecsvc(kvmodel *m, kvutype *ut);

/* Field access; record type by code. */
kvvalue *kvgetfieldval(kvexecctx *ctx, int rectype, void *rec, int field, kvvalue *out);
int kvwritefield(kvexecctx *ctx, int rectype, void *rec, int field, kvvalue *value);
void *kvgetfieldaddr(kvexecctx *ctx, int rectype, void *rec, int field);

/* ---- Type services of record types ---- */

void *kvcreaterec(kvexecctx *ctx, void *modctx, void *value, int ndx);
void *kvcreaterecref(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvdelrecsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvcopyrec(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
int kvcopyrecref(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
int kvcomparerec(kvexecctx *ctx, void *modctx, void *a, void *b, int ndx);
int64_t kvsizerec(kvexecctx *ctx, void *modctx, void *value, int ndx);

#endif
