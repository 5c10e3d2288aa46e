// Records: layout of record types, completion in a second round, the type services
// (plain records and records with reference fields), and field access for the host,
// modules and data readers.
// Not for record values in data files (the drivers read and write them by field).
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/values/linctr.h"
#include "runtime/values/misc.h"
#include "runtime/values/mpvar.h"
#include "runtime/values/records.h"

namespace {

// These fields hold a pointer managed by the services of the field's type; the others are plain
// bytes to a record.
bool kvisreffield(uint32_t base) { return base == KV_TYP_MPVAR || base == KV_TYP_LINCTR || base >= KV_TYP_FIRSTUSER; }

// Compare service of mpvar and linctr fields. Since kvreceq compares plain data first, it is
// reached only for records that have not already been found different.
int kvcomparenotsupported(kvexecctx *ctx, void *, void *, void *, int) {
  kverror(ctx, KVMSG_2_GENERAL_ERROR, "compare", "operation not supported");
  return KVCMP_FAILED;
}

// Fills a reference field's service record: false when its type has no create yet.
bool kvfillfieldsvc(kvmodel *m, kvutype *ut, kvfieldsvc *fs, uint32_t base) {
  // Defaults for the two built-in kinds; a user type replaces both below.
  fs->compare = kvcomparenotsupported;
  fs->owner = ut->owner;
  if (base == KV_TYP_MPVAR) {
    // Negative indexes mark the built-in kinds, -5 for mpvar and -4 for linctr. kvfieldndx and
    // kvsizerec depend on these values.
    fs->typendx = -5;
    fs->create = kvcreatevarsvc;
    fs->del = kvdelvarsvc;
    fs->copy = kvcopynotsupported;
    return true;
  }
  if (base == KV_TYP_LINCTR) {
    fs->typendx = -4;
    fs->create = kvcreatectrsvc;
    fs->del = kvdelctrsvc;
    fs->copy = kvcopyctrsvc;
    return true;
  }
  // The services are copied as they stand now. A type that has none yet yields a null `create`,
  // and the false result asks for a second round.
  const kvutype &ft = m->types[base - KV_TYP_FIRSTUSER];
  fs->typendx = static_cast<int32_t>(base - KV_TYP_FIRSTUSER);
  fs->create = ft.create;
  fs->del = ft.del;
  fs->copy = ft.copy;
  fs->compare = ft.compare;
  fs->owner = ft.owner;
  return ft.create != nullptr;
}

// The owner is a pointer to the context pointer and is followed at each call, so the services see
// its current value.
void *kvfieldctx(const kvfieldsvc &fs) { return fs.owner ? *fs.owner : nullptr; }
// A negative index would set the mode bits when combined with the mode, so built-in kinds pass 0.
int kvfieldndx(const kvfieldsvc &fs, int mode) { return (fs.typendx < 0 ? 0 : fs.typendx) | mode; }

kvutype *kvrectype(kvexecctx *ctx, int ndx) { return &ctx->model->types[ndx & KVSVC_NDXMASK]; }
uint64_t kvrecsize(const kvutype *ut) { return static_cast<uint64_t>(ut->recsize); }
// The count is addressed in 4-byte units, while kvrefslot below counts in pointers.
uint32_t *kvcountslot(void *rec, const kvrecinfo *ri) { return static_cast<uint32_t *>(rec) + ri->countslot; }
void **kvrefslot(void *rec, const kvfieldsvc &fs) { return static_cast<void **>(rec) + fs.slot; }

// The constant flag shares the word with the count: kvrecconst | 1 becomes kvrecconst | 2, and
// masking keeps a carry from touching the flag.
void kvaddref(uint32_t *count) { *count = (*count & kvrecconst) | ((*count + 1) & ~kvrecconst); }

bool kvrefusedconst(kvexecctx *ctx, void *rec, const kvrecinfo *ri) {
  if (!(*kvcountslot(rec, ri) & kvrecconst)) return false;
  kverror(ctx, KVMSG_1021_TRYING_MODIFY_CONSTANT);
  return true;
}

}  // namespace

// ---- Layout ----

int kvrecordlayout(kvmodel *m, kvutype *ut, int nfields, const uint32_t *ftypes, const char *const *names) {
  // Computes field positions and installs the services. Returns -1 for an unusable definition,
  // before anything is allocated, 0 when complete, and 1 when some field type has no services yet
  // and complrecdat must finish the job.
  if (nfields < 0 || nfields > kvrecmaxfields) return -1;
  int nreal = 0, nref = 0, nstr = 0, nint = 0;
  for (int f = 0; f < nfields; f++) {
    uint32_t base = kvtwbase(ftypes[f]);
    if (base == KV_TYP_NONE || (base >= 7 && base <= 9)) return -1;
    if (base >= KV_TYP_FIRSTUSER && base - KV_TYP_FIRSTUSER >= static_cast<uint32_t>(m->nbtypes)) return -1;
    // A first pass counts the fields of each kind, because each area starts where the previous one
    // ends. Booleans come last and need no count.
    nreal += base == KV_TYP_REAL;
    nref += kvisreffield(base);
    nstr += base == KV_TYP_STRING;
    nint += base == KV_TYP_INT;
  }
  auto *ri = static_cast<kvrecinfo *>(kvallocmem(&m->mem, sizeof(kvrecinfo), KVALLOC_ZERO));
  ri->nfields = static_cast<uint16_t>(nfields);
  ri->nreal = static_cast<uint16_t>(nreal);
  ri->nrefs = static_cast<uint16_t>(nref);
  // The type and name arrays are kept by pointer, so they must live as long as the record type.
  ri->ftypes = ftypes;
  ri->names = names;
  ri->countslot = static_cast<uint32_t>(2 * (nreal + nref + nstr));
  ri->pos = static_cast<uint32_t *>(kvallocmem(&m->mem, 4 * static_cast<uint64_t>(nfields + 1), 0));
  if (nref)
    ri->svc =
        static_cast<kvfieldsvc *>(kvallocmem(&m->mem, sizeof(kvfieldsvc) * static_cast<uint64_t>(nref), KVALLOC_ZERO));
  // Areas run from wide to narrow: reals, references, strings, count, integers, booleans. With one
  // real, reference, string and integer and two booleans, the first three take 8-byte slots 0 to
  // 2, the count is word 6, the integer word 7, and the booleans bytes 32 and 33.
  uint32_t nextreal = 0, nextref = static_cast<uint32_t>(nreal), nextstr = static_cast<uint32_t>(nreal + nref);
  uint32_t nextint = ri->countslot + 1, nextbool = (ri->countslot + 1 + static_cast<uint32_t>(nint)) * 4;
  int result = 0, r = 0;
  for (int f = 0; f < nfields; f++) {
    uint32_t base = kvtwbase(ftypes[f]);
    uint32_t &pos = ri->pos[f];
    switch (base) {
      case KV_TYP_REAL:
        pos = nextreal++;
        break;
      case KV_TYP_STRING:
        pos = nextstr++;
        break;
      case KV_TYP_INT:
        pos = nextint++;
        break;
      case KV_TYP_BOOL:
        pos = nextbool++;
        break;
      // Services are numbered in field order, which is the order complrecdat relies on to find
      // them again.
      default:
        pos = nextref++;
        ri->svc[r].slot = pos;
        // An incomplete service does not stop the layout, as the slot is 8 bytes wide whatever the
        // type.
        if (!kvfillfieldsvc(m, ut, &ri->svc[r], base)) result = 1;
        r++;
        break;
    }
  }
  ut->data10 = ri;
  // Rounded up to a multiple of 8; the example above ends at byte 34 and takes 40.
  ut->recsize = static_cast<int64_t>((nextbool + 7) & ~7u);
  ut->create = nref ? kvcreaterecref : kvcreaterec;
  ut->del = kvdelrecsvc;
  ut->copy = nref ? kvcopyrecref : kvcopyrec;
  ut->compare = kvcomparerec;
  ut->size = kvsizerec;
  return result;
}

// Second round, for types whose fields refer to types laid out later or to the record itself,
// whose services were not installed during its own layout.
int complrecdat(kvexecctx *ctx, kvmodel *m, kvutype *ut) {
  // The create service identifies the type, so a record without reference fields is refused here
  // too.
  if (ut->create != kvcreaterecref) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "complrecdat", "not a record type");
    return 1;
  }
  kvrecinfo *ri = kvrecinfoof(ut);
  // `r` advances only on reference fields and so stays in step with the numbering given by
  // kvrecordlayout.
  for (int f = 0, r = 0; f < ri->nfields; f++) {
    uint32_t base = kvtwbase(ri->ftypes[f]);
    if (!kvisreffield(base)) continue;
    kvfieldsvc &fs = ri->svc[r++];
    if (fs.create) continue;
    uint32_t slot = fs.slot;
    if (!kvfillfieldsvc(m, ut, &fs, base)) {
      kverror(ctx, KVMSG_2_GENERAL_ERROR, "complrecdat", "type still incomplete in 2d round");
      return 1;
    }
    fs.slot = slot;
  }
  return 0;
}

// Gives the type its own record information in model m. Type, name and position arrays stay shared
// with the original; the service array is duplicated because its owners differ.
void kvcopyrecsvc(kvmodel *m, kvutype *ut) {
  const kvrecinfo *old = kvrecinfoof(ut);
  auto *ri = static_cast<kvrecinfo *>(kvallocmem(&m->mem, sizeof(kvrecinfo), 0));
  *ri = *old;
  // A creation in progress on the original must not make this type look recursive.
  ri->increation = 0;
  if (old->nrefs) {
    uint64_t bytes = sizeof(kvfieldsvc) * old->nrefs;
    ri->svc = static_cast<kvfieldsvc *>(kvallocmem(&m->mem, bytes, 0));
    std::memcpy(ri->svc, old->svc, bytes);
    for (int r = 0; r < ri->nrefs; r++) {
      kvfieldsvc &fs = ri->svc[r];
      // Owners are taken again from this model's types, otherwise the fields would be served with
      // the original's contexts.
      fs.owner = fs.typendx < 0 ? ut->owner : m->types[fs.typendx].owner;
    }
  }
  ut->data10 = ri;
}

// ---- Type services ----

void *kvcreaterec(kvexecctx *ctx, void *, void *value, int ndx) {
  kvutype *ut = kvrectype(ctx, ndx);
  const kvrecinfo *ri = kvrecinfoof(ut);
  int mode = ndx & KVSVC_MODEMASK;
  // A plain request with a value shares the record and only adds a reference.
  if (value && mode == 0) {
    kvaddref(kvcountslot(value, ri));
    return value;
  }
  void *rec = kvallocmem(&ctx->model->mem, kvrecsize(ut), KVALLOC_ZERO);
  if (value && mode == KVSVC_CONST) {
    // A constant is a private copy; the count that comes along with the bytes is then replaced by
    // the flag and a count of 1.
    std::memcpy(rec, value, kvrecsize(ut));
    *kvcountslot(rec, ri) = kvrecconst | 1;
  } else {
    *kvcountslot(rec, ri) = 1;
  }
  return rec;
}

void *kvcreaterecref(kvexecctx *ctx, void *, void *value, int ndx) {
  kvutype *ut = kvrectype(ctx, ndx);
  kvrecinfo *ri = kvrecinfoof(ut);
  // Any mode shares the given record here, so a request for a constant gets no copy and no flag.
  if (value) {
    kvaddref(kvcountslot(value, ri));
    return value;
  }
  // Creating the fields may lead back to this type, directly or through other records, and would
  // not end. The inner call fails with null, which makes the outer creation fail too.
  if (ri->increation) {
    kverror(ctx, KVMSG_139_RECURSIVE_DECLARATION_RECORD_TYPE, ut->name ? static_cast<const char *>(ut->name) : "?");
    return nullptr;
  }
  ri->increation = 1;
  void *rec = kvallocmem(&ctx->model->mem, kvrecsize(ut), KVALLOC_ZERO);
  *kvcountslot(rec, ri) = 1;
  bool ok = true;
  // Stops at the first field that cannot be created; the slots after it stay null from the zero
  // fill.
  for (int r = 0; r < ri->nrefs && ok; r++) {
    const kvfieldsvc &fs = ri->svc[r];
    void *field = fs.create(ctx, kvfieldctx(fs), nullptr, kvfieldndx(fs, 0));
    *kvrefslot(rec, fs) = field;
    ok = field != nullptr;
  }
  // Cleared on success and failure alike, or later creations of this type would be refused.
  ri->increation = 0;
  if (!ok) {
    // The count is 1, so this releases the fields already made and recycles the record.
    kvdelrecsvc(ctx, nullptr, rec, ndx & KVSVC_NDXMASK);
    return nullptr;
  }
  return rec;
}

// Gives back one reference; the last one deletes the reference fields and then the memory.
void kvdelrecsvc(kvexecctx *ctx, void *, void *value, int ndx) {
  if (!value) return;
  kvutype *ut = kvrectype(ctx, ndx);
  const kvrecinfo *ri = kvrecinfoof(ut);
  uint32_t *count = kvcountslot(value, ri);
  *count = (*count & kvrecconst) | ((*count - 1) & ~kvrecconst);
  // The constant flag is left out of the test, so a constant is released as well when its count
  // reaches 0.
  if (*count & ~kvrecconst) return;
  for (int r = 0; r < ri->nrefs; r++) {
    const kvfieldsvc &fs = ri->svc[r];
    // Null slots occur when a creation stopped halfway.
    if (void *field = *kvrefslot(value, fs)) fs.del(ctx, kvfieldctx(fs), field, kvfieldndx(fs, 0));
  }
  kvrecyclemem(&ctx->model->mem, value, kvrecsize(ut));
}

int kvcopyrec(kvexecctx *ctx, void *, void *target, void *source, int ndx) {
  kvutype *ut = kvrectype(ctx, ndx);
  const kvrecinfo *ri = kvrecinfoof(ut);
  uint64_t size = kvrecsize(ut);
  // In hash mode `target` is an int that receives the hash. The count is zeroed in a scratch copy,
  // so equal bytes hash alike however many references exist. A null source hashes as an all-zero
  // record.
  if ((ndx & KVSVC_MODEMASK) == KVSVC_HASH) {
    std::vector<char> bytes(size, 0);
    if (source) std::memcpy(bytes.data(), source, size);
    *kvcountslot(bytes.data(), ri) = 0;
    *static_cast<int *>(target) = kvhashbytes(nullptr, 0, bytes.data(), size);
    return 0;
  }
  if (kvrefusedconst(ctx, target, ri)) return 1;
  // The block copy also covers the count word, so the target's own count is set aside and put
  // back. A null source resets the fields to zero.
  uint32_t count = *kvcountslot(target, ri);
  if (source)
    std::memcpy(target, source, size);
  else
    std::memset(target, 0, size);
  *kvcountslot(target, ri) = count;
  return 0;
}

int kvcopyrecref(kvexecctx *ctx, void *, void *target, void *source, int ndx) {
  // Records holding references cannot be hashed: interning them fails.
  if ((ndx & KVSVC_MODEMASK) == KVSVC_HASH) return 1;
  kvutype *ut = kvrectype(ctx, ndx);
  const kvrecinfo *ri = kvrecinfoof(ut);
  // Tested before the constant check, so copying a constant onto itself succeeds.
  if (target == source) return 0;
  if (kvrefusedconst(ctx, target, ri)) return 1;
  // The target keeps its own field objects: their contents are copied through the services, and
  // the pointers are remembered because the block copy replaces them with the source's.
  std::vector<void *> fields(ri->nrefs);
  for (int r = 0; r < ri->nrefs; r++) {
    const kvfieldsvc &fs = ri->svc[r];
    fields[static_cast<size_t>(r)] = *kvrefslot(target, fs);
    void *from = source ? *kvrefslot(source, fs) : nullptr;
    // A failure leaves the plain fields untouched, but reference fields handled before it have
    // already been copied.
    if (fs.copy(ctx, kvfieldctx(fs), fields[static_cast<size_t>(r)], from, kvfieldndx(fs, 0)) != 0) return 1;
  }
  uint32_t count = *kvcountslot(target, ri);
  uint64_t size = kvrecsize(ut);
  if (source)
    std::memcpy(target, source, size);
  else
    std::memset(target, 0, size);
  // Without this both records would hold the source's objects and each would delete them.
  for (int r = 0; r < ri->nrefs; r++) *kvrefslot(target, ri->svc[r]) = fields[static_cast<size_t>(r)];
  *kvcountslot(target, ri) = count;
  return 0;
}

namespace {

// Equality of two distinct records: 1 equal, 0 not, KVCMP_FAILED.
int kvreceq(kvexecctx *ctx, const kvutype *ut, void *a, void *b, int mode) {
  const kvrecinfo *ri = kvrecinfoof(ut);
  const auto *ra = static_cast<const double *>(a), *rb = static_cast<const double *>(b);
  for (int k = 0; k < ri->nreal; k++) {
    // Identical bits count as equal first; otherwise two equal infinities would differ, since
    // their difference is not a number.
    if (std::memcmp(ra + k, rb + k, sizeof(double)) == 0) continue;
    // Written as a negated <= so that a NaN difference makes the records unequal.
    if (!(std::fabs(ra[k] - rb[k]) <= ctx->zerotol)) return 0;
  }
  // The remaining bytes, skipping the count slot (the reference counts may differ).
  uint64_t start = 8u * static_cast<uint64_t>(ri->nreal + ri->nrefs), count = 4u * ri->countslot;
  const auto *ba = static_cast<const char *>(a), *bb = static_cast<const char *>(b);
  // Strings are compared by their 8 stored bytes. In the 40-byte example this covers bytes 16 to
  // 23 and the next test bytes 28 to 39, padding included, which is zeroed at creation.
  if (std::memcmp(ba + start, bb + start, count - start) != 0) return 0;
  if (std::memcmp(ba + count + 4, bb + count + 4, kvrecsize(ut) - count - 4) != 0) return 0;
  for (int r = 0; r < ri->nrefs; r++) {
    const kvfieldsvc &fs = ri->svc[r];
    void *fa = *kvrefslot(a, fs), *fb = *kvrefslot(b, fs);
    int c = fs.compare(ctx, kvfieldctx(fs), fa, fb, kvfieldndx(fs, mode));
    if (c == KVCMP_FAILED) return KVCMP_FAILED;
    // Mode 0 answers 1 for equal, while the other accepted modes answer 0.
    if (c != (mode == 0 ? 1 : 0)) return 0;
  }
  return 1;
}

}  // namespace

int kvcomparerec(kvexecctx *ctx, void *, void *a, void *b, int ndx) {
  int mode = ndx & KVSVC_MODEMASK;
  if (mode > KVSVC_SHARE) return KVCMP_FAILED;
  if (!a || !b) {
    kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "record");
    return KVCMP_FAILED;
  }
  // A record equals itself without calling the field services, so this works even for fields that
  // cannot be compared.
  int eq = a == b ? 1 : kvreceq(ctx, kvrectype(ctx, ndx), a, b, mode);
  if (eq == KVCMP_FAILED) return KVCMP_FAILED;
  // Turns the equality into the convention of the mode: equal records give 1 in mode 0 and 0 in
  // the others.
  return mode == 0 ? eq : !eq;
}

int64_t kvsizerec(kvexecctx *ctx, void *, void *value, int ndx) {
  if (!value) return 0;
  kvutype *ut = kvrectype(ctx, ndx);
  const kvrecinfo *ri = kvrecinfoof(ut);
  auto size = static_cast<int64_t>(kvrecsize(ut));
  for (int r = 0; r < ri->nrefs; r++) {
    const kvfieldsvc &fs = ri->svc[r];
    void *field = *kvrefslot(value, fs);
    if (!field) continue;
    // Built-in kinds have no entry in the type table and are recognised by their negative index.
    // Sizes of 0 or less add nothing.
    int64_t n = fs.typendx == -5   ? kvvarsize(ctx, nullptr, field, 0)
                : fs.typendx == -4 ? kvctrsize(ctx, nullptr, field, 0)
                                   : kvvalsize(ctx, static_cast<uint32_t>(fs.typendx + KV_TYP_FIRSTUSER), field);
    if (n > 0) size += n;
  }
  return size;
}

// ---- Field access ----

namespace {

// Checked lookup: null for an index outside the table or a type that is not a record. The other
// accessors index the table directly and need a valid record type.
const kvrecinfo *kvrecinfoat(kvmodel *m, int rectype) {
  int i = rectype - KV_TYP_FIRSTUSER;
  if (i < 0 || i >= m->nbtypes || kvtwkind(m->types[i].type) != KV_TYP_RECORD) return nullptr;
  return kvrecinfoof(&m->types[i]);
}

// Widens the field into the value cell. A reference field comes back as the stored pointer, with
// no reference added.
kvvalue *kvreadfield(const kvrecinfo *ri, void *rec, int field, kvvalue *out) {
  uint32_t base = kvtwbase(ri->ftypes[field]), pos = ri->pos[field];
  if (base == KV_TYP_INT)
    out->i = static_cast<const int32_t *>(rec)[pos];
  else if (base == KV_TYP_BOOL)
    out->i = static_cast<const unsigned char *>(rec)[pos];
  else
    std::memcpy(out, static_cast<const char *>(rec) + 8u * pos, 8);
  return out;
}

// Positions have three units: integer position 7 is byte 28, boolean position 32 is byte 32, and
// string slot 2 is byte 16.
void *kvfieldplace(const kvrecinfo *ri, void *rec, int field) {
  uint32_t base = kvtwbase(ri->ftypes[field]), pos = ri->pos[field];
  auto *bytes = static_cast<char *>(rec);
  if (base == KV_TYP_INT) return bytes + 4u * pos;
  if (base == KV_TYP_BOOL) return bytes + pos;
  return bytes + 8u * pos;
}

}  // namespace

kvvalue *kvgetfieldval(kvexecctx *ctx, int rectype, void *rec, int field, kvvalue *out) {
  return kvreadfield(kvrecinfoof(&ctx->model->types[rectype - KV_TYP_FIRSTUSER]), rec, field, out);
}

int kvwritefield(kvexecctx *ctx, int rectype, void *rec, int field, kvvalue *value) {
  const kvrecinfo *ri = kvrecinfoof(&ctx->model->types[rectype - KV_TYP_FIRSTUSER]);
  if (kvrefusedconst(ctx, rec, ri)) return 1;
  uint32_t base = kvtwbase(ri->ftypes[field]);
  // Overwriting the pointer would lose the field's object, so reference fields are refused,
  // without a message.
  if (kvisreffield(base)) return 1;
  void *place = kvfieldplace(ri, rec, field);
  if (base == KV_TYP_INT)
    *static_cast<int32_t *>(place) = value->i;
  else if (base == KV_TYP_BOOL)
    *static_cast<unsigned char *>(place) = value->i != 0;
  else
    std::memcpy(place, value, 8);
  return 0;
}

void *kvgetfieldaddr(kvexecctx *ctx, int rectype, void *rec, int field) {
  const kvrecinfo *ri = kvrecinfoof(&ctx->model->types[rectype - KV_TYP_FIRSTUSER]);
  // The address allows writing, so constants are refused here, although they can be read through
  // kvgetfieldval.
  if (kvrefusedconst(ctx, rec, ri)) return nullptr;
  return kvfieldplace(ri, rec, field);
}

extern "C" {

KAVRI_EXPORT kvvalue *KVDAgetfieldval(kvmodel *model, int rectype, void *rec, int field, kvvalue *out) {
  return kvreadfield(kvrecinfoof(&model->types[rectype - KV_TYP_FIRSTUSER]), rec, field, out);
}

// Walks the named fields. The iterator is a field number carried as a pointer: null starts at
// field 0, and a null result ends the walk.
KAVRI_EXPORT void *KVDAgetnextfield(kvmodel *model, void *iter, int rectype, const char **name, int *type, int *index) {
  const kvrecinfo *ri = kvrecinfoat(model, rectype);
  if (!ri || !ri->names) return nullptr;
  auto f = static_cast<int>(reinterpret_cast<intptr_t>(iter));
  while (f < ri->nfields && !ri->names[f]) f++;
  // Fields without a name are skipped, but a name beginning with a dot ends the whole walk.
  if (f >= ri->nfields || ri->names[f][0] == '.') return nullptr;
  *index = f;
  *name = ri->names[f];
  *type = static_cast<int>(ri->ftypes[f]);
  // Returning the number plus one keeps the iterator non-null after field 0.
  return reinterpret_cast<void *>(static_cast<intptr_t>(f + 1));
}

}  // extern "C"
