// kvreflect's generic array access: cells of arrays of any type and dimension read,
// written, deleted and tested through a list of index values or an iterator; and the
// `iterator` type, which walks an array's cells and serves as an array index anywhere
// in a model (service 20). Iterators and their index arrays live in the model's memory
// since a model may keep them across routine calls.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reflmod.h"

namespace {

// Modes of index conversion.
constexpr int kModeExists = 0;
constexpr int kModeDelete = 1;
constexpr int kModeRead = 2;
constexpr int kModeWrite = 3;

// Splits the four modes in two. Read and write leave an error value when an index has no cell;
// exists and delete say nothing and let the caller take it as no such cell.
bool reporting(int mode) { return mode == kModeRead || mode == kModeWrite; }

// The vector has one entry more than there are dimensions, so data() points at real storage even
// for 0 dimensions, and a negative count is taken as 0. An entry left null means the dimension has
// no set, which callers test before using it.
std::vector<kvset *> indexsets(kvarray *a, int dims) {
  std::vector<kvset *> sets(static_cast<size_t>(dims > 0 ? dims : 0) + 1, nullptr);
  ni()->getarrsets(a, sets.data());
  return sets;
}

int eltype(kvset *s) { return typebase(ni()->getsettype(s)); }

// The value to look up in set s for a value v of type t: v itself, or v interned as
// the set's reference-cursor type (*csr, to be released) when the set's elements are
// references to t. False when the type does not fit.
bool lookupvalue(kvexecctx *ctx, kvset *s, int t, kvvalue *v, kvrefcsr **csr) {
  *csr = nullptr;
  const int e = eltype(s);
  if (t == e) return true;
  const int def = refltypedef(ctx, e);
  if (typekind(def) != KV_TYP_REFCURSOR || typebase(def) != t) return false;
  // Types up to KV_TYP_BOOL are passed by the address of the value itself, other types by the
  // pointer the value already holds.
  void *base = t <= KV_TYP_BOOL ? static_cast<void *>(v) : v->p;
  *csr = ni()->internref(ctx, e, base);
  if (!*csr) return false;
  // The caller's value now names the cursor, so the cursor must outlive the lookup and be given
  // back with releasecsr only afterwards.
  v->p = *csr;
  return true;
}

// The set is needed again because the cursor is released under the same element type code it was
// interned with. A null cursor is ignored, so callers can call this after every successful
// lookupvalue.
void releasecsr(kvexecctx *ctx, kvset *s, kvrefcsr *csr) {
  if (csr) ni()->delobj(ctx, eltype(s), csr);
}

// Index of value v (type t) in set s into *ndx: looked up (modes 0 and 1) or looked up
// and added (modes 2 and 3). False when it has none.
bool indexof(kvexecctx *ctx, kvset *s, int t, kvvalue v, int mode, int *ndx) {
  kvrefcsr *csr = nullptr;
  // Here v is this function's own copy, so swapping it for a cursor leaves the caller's value as
  // it was.
  if (!lookupvalue(ctx, s, t, &v, &csr)) return false;
  bool found;
  if (reporting(mode)) {
    found = ni()->getsetndx(ctx, s, &v, ndx) == 0;
  } else {
    *ndx = ni()->getelsetndx(ctx, s, &v);
    // A negative result still counts as found when it equals the integer looked up: -3 for the
    // value -3 is accepted, while -1 for the value 5 is a miss.
    found = *ndx >= 0 || (t == KV_TYP_INT && *ndx == v.i);
  }
  releasecsr(ctx, s, csr);
  return found;
}

// The tuple of an index source: 0 ready, 1 no cell (error value set in the reporting
// modes), -1 failure reported.
int reflindices(kvexecctx *ctx, reflcontext *rc, int mode, void *source, bool isiter, int dims, int *ndx,
                kvarray *array, kvslot *result) {
  int type = 0;
  void *object = source;
  if (!isiter) {
    auto *l = static_cast<kvlist *>(source);
    const int size = l ? ni()->getlistsize(l) : 0;
    kvvalue v{};
    int t = 0;
    // Only a list of exactly one element is looked into here, since that element may be an object
    // that supplies the whole tuple by itself.
    void *first = size == 1 ? ni()->getnextlistelt(l, nullptr, &t, &v) : nullptr;
    int props = 0;
    // This test comes before the count test, so a list holding one iterator can index an array of
    // 3 dimensions although 1 differs from 3. The element must be an object of a user type that
    // declares KVDSO_TP_ARRINDEX; anything else is treated as an ordinary index value.
    if (first && (typekind(t) == 0 || typekind(t) == 0x1000) && typebase(t) >= KV_TYP_FIRSTUSER &&
        ni()->gettypeprop(ctx, typebase(t), 1, &props) == 0 && (props & KVDSO_TP_ARRINDEX)) {
      isiter = true;
      object = v.p;
      type = typebase(t);
    } else if (size != dims) {
      // The message gives the expected count first: 3 values for an array of 2 dimensions read as
      // 2/3.
      if (reporting(mode)) reflseterror(ctx, result, 3, "Invalid number of indices %d/%d", dims, size);
      return 1;
    } else {
      const std::vector<kvset *> sets = indexsets(array, dims);
      void *at = nullptr;
      for (int i = 0; i < dims; ++i) {
        at = ni()->getnextlistelt(l, at, &t, &v);
        // Elements are matched by the type resolvetype returns for them and not by their declared
        // type, so a list of unions can mix integers and strings.
        const int et = typebase(ni()->resolvetype(ctx, t, &v, 0));
        if (!sets[static_cast<size_t>(i)] || !indexof(ctx, sets[static_cast<size_t>(i)], et, v, mode, &ndx[i])) {
          if (reporting(mode)) reflseterror(ctx, result, 3, "Invalid index #%d", i + 1);
          return 1;
        }
      }
      return 0;
    }
  } else {
    type = reflitercode(ctx, rc);
    if (type <= 0) return -1;
  }
  // Both routes to an index object meet here: an iterator passed directly and an object found as
  // the only element of a list. A null one ends the routine in every mode, even in the modes that
  // are otherwise silent.
  if (!object) {
    reflfail(ctx, "REFLECT: Trying to access an uninitialized entity.\n");
    return -1;
  }
  // The type's own index service fills ndx. Its answer has three outcomes, as in reflarrindex
  // below: 0 for a tuple, negative for a failure already reported, positive for no cell.
  const int r = ni()->arrind(ctx, type, object, array, ndx, mode);
  if (r == 0) return 0;
  // A failure the index service reported itself ends the routine as reported.
  if (r < 0) return -1;
  if (reporting(mode)) reflseterror(ctx, result, 3, "Invalid indices");
  return 1;
}

// The array of a `?` argument at slots k and k + 1: 0, or the status after the message.
int arrayarg(kvexecctx *ctx, int k, kvarray **array) {
  kvvalue v = valueof(kvmod_arg(ctx, k + 1));
  // The type code sits at slot k and the value at k + 1. The value is passed by address because
  // resolving a union replaces it with the content.
  const int t = ni()->resolvetype(ctx, static_cast<int32_t>(kvmod_arg(ctx, k).i), &v, 1);
  *array = nullptr;
  // An array type with a null pointer gets the same message as an empty union, so a caller that
  // receives 0 has a non-null array.
  if (t <= 0 || (typekind(t) == KV_TYP_ARRAY && !v.p))
    return reflfail(ctx, "REFLECT: Trying to access an uninitialized union.\n");
  if (typekind(t) != KV_TYP_ARRAY) return reflfail(ctx, "REFLECT: Parameter is not an array.\n");
  *array = static_cast<kvarray *>(v.p);
  return 0;
}

// An array's tuple for a routine: the array argument at slots 0 and 1, the index source
// at slot `at`. Returns 0 with the tuple ready, else the routine's status (1 becomes 0:
// the error value, if any, is set). *ready tells which.
struct CellRequest {
  kvarray *array = nullptr;
  std::vector<int> ndx;
  bool ready = false;
};

int prepare(kvexecctx *ctx, void *mc, int mode, bool isiter, void *source, CellRequest *req, kvslot *result) {
  const int dims = ni()->getarrdim(req->array);
  // One spare element keeps data() usable for an array of 0 dimensions.
  req->ndx.assign(static_cast<size_t>(dims > 0 ? dims : 0) + 1, 0);
  const int r =
      reflindices(ctx, static_cast<reflcontext *>(mc), mode, source, isiter, dims, req->ndx.data(), req->array, result);
  req->ready = r == 0;
  // A negative result means the message is already out, so only the status is passed on. No cell
  // and success both give 0 and are told apart by req->ready.
  return r < 0 ? KV_ST_REPORTED : 0;
}

int getcell(kvexecctx *ctx, void *mc, bool isiter) {
  CellRequest req;
  // The status is held back until the arguments are dropped, so the stack is left in the same
  // shape on failure as on success. The same order is used in the other cell routines.
  const int st = arrayarg(ctx, 0, &req.array);
  auto *u = static_cast<kvunion *>(kvmod_arg(ctx, 2).p);
  void *source = kvmod_arg(ctx, 3).p;
  kvslot *result = dropargs(ctx, 4);
  // The result is the error value, and null stands for no error. It is set before the first return
  // so that no path leaves the slot undefined.
  result->p = nullptr;
  if (st) return st;
  if (!u) return reflfail(ctx, "REFLECT: Trying to access an uninitialized union.\n");
  if (const int s = prepare(ctx, mc, kModeRead, isiter, source, &req, result); s || !req.ready) return s;
  kvvalue v{};
  if (ni()->getarrval(req.array, req.ndx.data(), &v) != 0) {
    reflseterror(ctx, result, 4, "Failed to access array");
    return 0;
  }
  // The union receives the cell's value under the array's element type; this is how the value
  // travels back, as the result slot is taken by the error value.
  if (!reflbindunion(ctx, u, typebase(ni()->getarrtype(req.array)), &v))
    return reflfail(ctx, "REFLECT: Cannot save return value.\n");
  return 0;
}

// Writes v (type vt, resolved) into the cell: 0 written.
int writecell(kvexecctx *ctx, kvarray *a, const int *ndx, int vt, kvvalue v) {
  const int e = typebase(ni()->getarrtype(a));
  // Strings go to setarrstr whatever the element type is, so this test must stay ahead of the type
  // comparison below, which would turn them away from other arrays.
  if (vt == KV_TYP_STRING) return ni()->setarrstr(ctx, a, ndx, v.s);
  if (e <= KV_TYP_BOOL) {
    // The one conversion made here is from integer to real: 7 is stored as 7.0. A real offered to
    // an integer array fails the comparison below and returns 1.
    if (vt == KV_TYP_INT && e == KV_TYP_REAL) {
      v.r = v.i;
      vt = KV_TYP_REAL;
    }
    return vt == e ? ni()->setarrcell(ctx, a, ndx, &v) : 1;
  }
  kvvalue cell{};
  // For elements that are not basic types, a null value is offered first. The answer 2 with a
  // pointer in cell means the cell has an object to be filled in place; anything else counts as
  // failure.
  if (ni()->setarrcell(ctx, a, ndx, &cell) != 2 || !cell.p) return 1;
  if (typekind(refltypedef(ctx, e)) == KV_TYP_UNION)
    return ni()->setunvalue(ctx, static_cast<kvunion *>(cell.p), vt, &v);
  // Outside unions, the value must have exactly the element type, and that type must support
  // copying, because the content is copied into the cell's own object and the pointer is not
  // stored.
  int props = 0;
  if (typekind(vt) > 0x1000 || typebase(vt) != e || ni()->gettypeprop(ctx, e, 1, &props) != 0 ||
      !(props & KVDSO_TP_COPY))
    return 1;
  return ni()->copyobj(ctx, e, cell.p, v.p);
}

int setcell(kvexecctx *ctx, void *mc, bool isiter) {
  CellRequest req;
  const int st = arrayarg(ctx, 0, &req.array);
  kvvalue v = valueof(kvmod_arg(ctx, 3));
  // Five slots come in: type and value of the array, type and value of the new content, then the
  // index source. The new content is resolved before the drop, while its slots are still valid.
  const int vt = ni()->resolvetype(ctx, static_cast<int32_t>(kvmod_arg(ctx, 2).i), &v, 0);
  void *source = kvmod_arg(ctx, 4).p;
  kvslot *result = dropargs(ctx, 5);
  result->p = nullptr;
  if (st) return st;
  if (vt <= 0) return reflfail(ctx, "REFLECT: Trying to access an uninitialized union.\n");
  if (const int s = prepare(ctx, mc, kModeWrite, isiter, source, &req, result); s || !req.ready) return s;
  // A refused write becomes error value 4 with status 0, so the model goes on and can test the
  // result.
  if (writecell(ctx, req.array, req.ndx.data(), vt, v) != 0) reflseterror(ctx, result, 4, "Failed to access array");
  return 0;
}

int deletecell(kvexecctx *ctx, void *mc, bool isiter) {
  CellRequest req;
  const int st = arrayarg(ctx, 0, &req.array);
  void *source = kvmod_arg(ctx, 2).p;
  kvslot *result = dropargs(ctx, 3);
  // dropargs leaves a slot for a result, and a deletion has none, so it is taken off again.
  // Passing result on is still harmless because reflindices writes through it only in the read and
  // write modes.
  --kvmod_top(ctx);
  if (st) return st;
  if (const int s = prepare(ctx, mc, kModeDelete, isiter, source, &req, result); s || !req.ready) return s;
  ni()->delarrcell(ctx, req.array, req.ndx.data());
  return 0;
}

int cellexists(kvexecctx *ctx, void *mc, bool isiter) {
  CellRequest req;
  const int st = arrayarg(ctx, 0, &req.array);
  void *source = kvmod_arg(ctx, 2).p;
  kvslot *result = dropargs(ctx, 3);
  // Preset to false, so an index value unknown to its set answers 0 without any error.
  result->i = 0;
  if (st) return st;
  if (const int s = prepare(ctx, mc, kModeExists, isiter, source, &req, result); s || !req.ready) return s;
  result->i = ni()->existsarrcell(req.array, req.ndx.data()) ? 1 : 0;
  return 0;
}

// ---- Iterators ----

// The iterator and its array for a routine: 0, or the status after the message.
int boundarg(kvexecctx *ctx, refliter *it) {
  if (!it) return reflfail(ctx, "REFLECT: Trying to access an uninitialized iterator.\n");
  if (!it->array) return reflfail(ctx, "REFLECT: Iterator not associated to any array.\n");
  return 0;
}

// The text of index ndx of set s, as the set's element type writes it.
std::string indextext(kvexecctx *ctx, int ndx, kvset *s) {
  char buf[256];
  kvvalue v{};
  // Stays -1 until a text has been written, which makes the fallback at the end cover a missing
  // set or element as well as a formatter that fails.
  int n = -1;
  if (s && ni()->getelsetval(ctx, s, ndx, &v)) {
    const int e = eltype(s);
    int props = 0;
    switch (e) {
      case KV_TYP_INT:
        n = std::snprintf(buf, sizeof buf, "%d", v.i);
        break;
      case KV_TYP_REAL:
        n = ni()->fmtreal(ctx, buf, sizeof buf, nullptr, v.r);
        break;
      case KV_TYP_STRING:
        n = std::snprintf(buf, sizeof buf, "%s", v.s ? v.s : "");
        break;
      case KV_TYP_BOOL:
        n = std::snprintf(buf, sizeof buf, "%s", v.i ? "true" : "false");
        break;
      default:
        // Module types are asked for their own text when they can give one; otherwise the object's
        // address is printed.
        if (e > KV_TYP_LINCTR && ni()->gettypeprop(ctx, e, 1, &props) == 0 && (props & KVDSO_TP_TOSTRING))
          n = ni()->typetostr(ctx, e, v.p, buf, sizeof buf);
        else
          n = std::snprintf(buf, sizeof buf, "%p", v.p);
        break;
    }
  }
  // snprintf returns the length the full text would have, so a text of 256 characters or more is
  // dropped for the plain index: element 12 then reads as #12.
  if (n < 0 || n >= static_cast<int>(sizeof buf)) std::snprintf(buf, sizeof buf, "#%d", ndx);
  return buf;
}

}  // namespace

// ---- Array routines ----

int reflgetarrval(kvexecctx *ctx, void *mc) { return getcell(ctx, mc, false); }
// The variants differ only in the source slot: the iter forms pass the iterator itself where the
// others pass a list of index values.
int reflgetarrvaliter(kvexecctx *ctx, void *mc) { return getcell(ctx, mc, true); }
int reflsetarrval(kvexecctx *ctx, void *mc) { return setcell(ctx, mc, false); }
int reflsetarrvaliter(kvexecctx *ctx, void *mc) { return setcell(ctx, mc, true); }
int refldelcell(kvexecctx *ctx, void *mc) { return deletecell(ctx, mc, false); }
int refldelcelliter(kvexecctx *ctx, void *mc) { return deletecell(ctx, mc, true); }
int reflexists(kvexecctx *ctx, void *mc) { return cellexists(ctx, mc, false); }
int reflexistsiter(kvexecctx *ctx, void *mc) { return cellexists(ctx, mc, true); }

// ---- Iterator state ----

void reflattach(kvexecctx *ctx, refliter *it, kvarray *array) {
  if (!array) {
    refldetach(ctx, it);
    return;
  }
  if (array != it->array) {
    // The new array is acquired before the old one is let go. Each acquisition here is matched by
    // one delobj, either on the next change of array or in refldetach.
    ni()->newobj(ctx, KV_TYP_ARRAY, array);
    if (it->array) ni()->delobj(ctx, KV_TYP_ARRAY, it->array);
    it->array = array;
    const int dims = ni()->getarrdim(array);
    if (dims != it->dims) {
      // Up to 2 indices need no separate block; more are kept in one at ndx.ext. The block is
      // returned with the size for the old count, so this must run before dims is updated. An
      // equal count keeps the existing block.
      if (it->dims > 2) ni()->recyclemem(ctx, it->ndx.ext, iterndxbytes(it->dims));
      it->ndx.ext = nullptr;
      if (dims > 2) it->ndx.ext = static_cast<int32_t *>(ni()->allocmem(ctx, iterndxbytes(dims), 1));
      // If the block could not be allocated, 0 dimensions are recorded, so no later loop, copy or
      // release touches a block that is not there. Going from 2 to 4 dimensions without memory
      // stores 0, not 4.
      it->dims = static_cast<uint16_t>(dims > 2 && !it->ndx.ext ? 0 : dims);
    }
  }
  // Set even when the array is unchanged, so attaching again restarts the walk. Dynamic arrays are
  // walked sparsely by default.
  it->state = (ni()->getarrtype(array) & KV_TYP_DYNAMIC) ? ITERST_SPARSE : 0;
}

void refldetach(kvexecctx *ctx, refliter *it) {
  if (it->array) ni()->delobj(ctx, KV_TYP_ARRAY, it->array);
  // The size comes from dims, so the block goes back before dims is cleared. After the call the
  // fields are all reset, and a second detach does nothing.
  if (it->dims > 2) ni()->recyclemem(ctx, it->ndx.ext, iterndxbytes(it->dims));
  it->array = nullptr;
  it->dims = 0;
  it->state = 0;
  it->ndx.ext = nullptr;
}

int64_t reflitermemory(const refliter *it) { return static_cast<int64_t>(kReflRecordSize + iterndxbytes(it->dims)); }

void refliterdelete(kvexecctx *ctx, void *, void *obj, int) {
  auto *it = static_cast<refliter *>(obj);
  // Only the last reference frees the iterator: its array and index block first, then the record
  // that holds them.
  if (!it || --it->nref > 0) return;
  refldetach(ctx, it);
  ni()->recyclemem(ctx, it, kReflRecordSize);
}

int reflitercopy(kvexecctx *ctx, void *, void *dstv, void *srcv, int) {
  auto *dst = static_cast<refliter *>(dstv);
  auto *src = static_cast<refliter *>(srcv);
  if (!dst || dst == src) return 0;
  if (!src || !src->array) {
    refldetach(ctx, dst);
    return 0;
  }
  reflattach(ctx, dst, src->array);
  // Both follow the same array, so the counts can differ only if an index block could not be
  // allocated for one of them. Copying the indices would then overrun, hence the failure.
  if (dst->dims != src->dims) return 1;
  std::memcpy(iterindices(dst), iterindices(src), sizeof(int32_t) * src->dims);
  // Copied after attaching, because reflattach resets the state. The copy then continues from the
  // same cell as the source.
  dst->state = src->state;
  return 0;
}

int refliterstr(kvexecctx *ctx, void *, void *obj, char *buf, int size, int) {
  auto *it = static_cast<refliter *>(obj);
  std::string text;
  if (!it) {
    text = "nil";
  } else if (!it->array) {
    text = "nil<>";
  } else {
    char address[32];
    std::snprintf(address, sizeof address, "%p<", static_cast<void *>(it->array));
    text = address;
    // Indices are shown only while the iterator is on a cell, as in address<1,b>; before the first
    // cell and after the last one the brackets stay empty.
    if (it->state & ITERST_ONCELL) {
      const std::vector<kvset *> sets = indexsets(it->array, it->dims);
      for (int i = 0; i < it->dims; ++i) {
        if (i) text += ',';
        text += indextext(ctx, iterindices(it)[i], sets[static_cast<size_t>(i)]);
      }
    }
    text += '>';
  }
  if (buf && size > 0) std::snprintf(buf, static_cast<size_t>(size), "%s", text.c_str());
  // Returns the full length even when the buffer was too short and the text was cut.
  return static_cast<int>(text.size());
}

int reflarrindex(kvexecctx *ctx, void *, void *obj, int, kvarray *array, int *ndx, int mode) {
  auto *it = static_cast<refliter *>(obj);
  if (boundarg(ctx, it) != 0) return -1;
  // Before the first cell or after the last there is no tuple to give. Exists and delete see that
  // as no cell, while read and write end with a message.
  if (!(it->state & ITERST_ONCELL)) {
    if (!reporting(mode)) return 1;
    reflfail(ctx, "REFLECT: Iterator in an invalid state.\n");
    return -1;
  }
  const int32_t *own = iterindices(it);
  // For the iterator's own array the stored indices hold as they are, and no set has to be
  // consulted.
  if (array == it->array) {
    std::memcpy(ndx, own, sizeof(int32_t) * it->dims);
    return 0;
  }
  const int dims = it->dims;
  if (!array || ni()->getarrdim(array) != dims) {
    reflfail(ctx, "REFLECT: Incompatible array for an iterator.\n");
    return -1;
  }
  const std::vector<kvset *> mine = indexsets(it->array, dims), theirs = indexsets(array, dims);
  for (int i = 0; i < dims; ++i) {
    kvset *from = mine[static_cast<size_t>(i)], *to = theirs[static_cast<size_t>(i)];
    // A set shared by both arrays numbers its elements the same way, so the index carries over
    // unchanged.
    if (from == to) {
      ndx[i] = own[i];
      continue;
    }
    // Different sets are bridged by value: if element 2 of the iterator's set is "b" and "b" is
    // element 5 of the other set, the index becomes 5. Both sets need the same element type.
    kvvalue v{};
    if (!from || !to || eltype(from) != eltype(to) || !ni()->getelsetval(ctx, from, own[i], &v)) {
      reflfail(ctx, "REFLECT: Incompatible array for an iterator.\n");
      return -1;
    }
    if (!reporting(mode))
      ndx[i] = ni()->getelsetndx(ctx, to, &v);
    else if (ni()->getsetndx(ctx, to, &v, &ndx[i]) != 0)
      return 1;
  }
  return 0;
}

// ---- Iterator routines ----

namespace {

int attachroutine(kvexecctx *ctx, int nslots, int mode) {
  auto *it = static_cast<refliter *>(kvmod_arg(ctx, 0).p);
  auto *array = static_cast<kvarray *>(kvmod_arg(ctx, 1).p);
  kvmod_top(ctx) -= nslots;
  if (!it) return reflfail(ctx, "REFLECT: Trying to access an uninitialized iterator.\n");
  if (!array) return reflfail(ctx, "REFLECT: Trying to access an uninitialized entity.\n");
  reflattach(ctx, it, array);
  // A mode of -1 keeps the choice reflattach made from the array's type; 0 or 1 overrides it with
  // a full or a sparse walk.
  if (mode >= 0 && it->array) it->state = mode ? ITERST_SPARSE : 0;
  return 0;
}

// Moves the iterator to its next cell: whether there is one.
bool advance(refliter *it) {
  // The end is remembered, so further calls keep answering false until the iterator is attached
  // again or given new indices.
  if (it->state & ITERST_DONE) return false;
  const bool sparse = it->state & ITERST_SPARSE;
  int32_t *ndx = iterindices(it);
  int r;
  // The current tuple is both the input and the output of the step to the next entry, so ndx must
  // not be altered between calls. An iterator not yet on a cell asks for the first entry instead.
  if (it->state & ITERST_ONCELL)
    r = sparse ? kvmod_ni()->getnextarrtruentry(it->array, ndx) : kvmod_ni()->getnextarrentry(it->array, ndx);
  else
    r = sparse ? kvmod_ni()->getfirstarrtruentry(it->array, ndx) : kvmod_ni()->getfirstarrentry(it->array, ndx);
  if (r != 0) {
    // Leaves the cell but keeps the kind of walk.
    it->state = static_cast<uint16_t>((it->state & ITERST_SPARSE) | ITERST_DONE);
    return false;
  }
  it->state |= ITERST_ONCELL;
  return true;
}

// A new `any` holding index ndx of set s appended to l: 0, or the status after the
// message.
int appendindex(kvexecctx *ctx, int anycode, kvlist *l, kvset *s, int ndx) {
  kvvalue v{};
  if (!s || !ni()->getelsetval(ctx, s, ndx, &v)) return reflfail(ctx, "REFLECT: Failed to get index value.\n");
  void *any = ni()->newobj(ctx, anycode, nullptr);
  bool ok = any && ni()->setunvalue(ctx, static_cast<kvunion *>(any), eltype(s), &v) == 0;
  kvvalue cell{};
  cell.p = any;
  ok = ok && ni()->addlistelt(ctx, l, anycode, &cell) == 0;
  // The local reference is given up whether or not the list accepted the element.
  if (any) ni()->delobj(ctx, anycode, any);
  return ok ? 0 : reflfail(ctx, "REFLECT: Failed to store value.\n");
}

}  // namespace

int reflinititer(kvexecctx *ctx, void *) { return attachroutine(ctx, 2, -1); }
int reflinititermode(kvexecctx *ctx, void *) { return attachroutine(ctx, 3, kvmod_arg(ctx, 2).i ? 1 : 0); }

int reflgetstatus(kvexecctx *ctx, void *) {
  const auto *it = static_cast<const refliter *>(kvmod_arg(ctx, 0).p);
  if (!it) return reflfail(ctx, "REFLECT: Trying to access an uninitialized iterator.\n");
  // Stays 0 for an iterator that is attached but has not reached a cell; the other answers are -1
  // unattached, 1 on a cell and 2 past the end.
  int status = 0;
  if (!it->array)
    status = -1;
  else if (it->state & ITERST_ONCELL)
    status = 1;
  else if (it->state & ITERST_DONE)
    status = 2;
  kvmod_arg(ctx, 0).i = status;
  return 0;
}

int reflnextcell(kvexecctx *ctx, void *) {
  auto *it = static_cast<refliter *>(kvmod_arg(ctx, 0).p);
  if (const int st = boundarg(ctx, it)) return st;
  kvmod_arg(ctx, 0).i = advance(it) ? 1 : 0;
  return 0;
}

int reflgetindices(kvexecctx *ctx, void *mc) {
  auto *it = static_cast<refliter *>(kvmod_arg(ctx, 0).p);
  if (const int st = boundarg(ctx, it)) return st;
  const int anycode = reflanycode(ctx, static_cast<reflcontext *>(mc), true);
  if (anycode <= 0) return KV_ST_REPORTED;
  auto *l = static_cast<kvlist *>(ni()->newobj(ctx, anycode | KV_TYP_LIST, nullptr));
  if (!l) return reflfail(ctx, "REFLECT: Failed to store value.\n");
  // Stored as the result before it is filled, so an iterator that is not on a cell returns an
  // empty list, and a failure later on still leaves the list in its slot.
  kvmod_arg(ctx, 0).p = l;
  if (!(it->state & ITERST_ONCELL)) return 0;
  const std::vector<kvset *> sets = indexsets(it->array, it->dims);
  for (int i = 0; i < it->dims; ++i)
    if (const int st = appendindex(ctx, anycode, l, sets[static_cast<size_t>(i)], iterindices(it)[i])) return st;
  return 0;
}

int reflsetindices(kvexecctx *ctx, void *) {
  auto *it = static_cast<refliter *>(kvmod_arg(ctx, 0).p);
  auto *l = static_cast<kvlist *>(kvmod_arg(ctx, 1).p);
  kvmod_top(ctx) -= 2;
  if (const int st = boundarg(ctx, it)) return st;
  const int dims = it->dims;
  if (!l || ni()->getlistsize(l) != dims) return reflfail(ctx, "REFLECT: List not valid.\n");
  const std::vector<kvset *> sets = indexsets(it->array, dims);
  // The tuple is built apart from the iterator, so a bad element anywhere in the list leaves its
  // position and state untouched.
  std::vector<int> tuple(static_cast<size_t>(dims) + 1, 0);
  void *at = nullptr;
  for (int i = 0; i < dims; ++i) {
    int t = 0;
    kvvalue v{};
    at = ni()->getnextlistelt(l, at, &t, &v);
    // Only union elements are replaced by their content; other elements keep the type the list
    // gives them.
    if (typekind(refltypedef(ctx, t)) == KV_TYP_UNION || typekind(t) == KV_TYP_UNION)
      t = ni()->resolvetype(ctx, t, &v, 0);
    kvset *s = sets[static_cast<size_t>(i)];
    kvrefcsr *csr = nullptr;
    if (!s || !lookupvalue(ctx, s, typebase(t), &v, &csr))
      return reflfail(ctx, "REFLECT: Invalid type for list element #%d.\n", i + 1);
    const bool found = ni()->getsetndx(ctx, s, &v, &tuple[static_cast<size_t>(i)]) == 0;
    // Released before the result is tested, so an unknown value does not leave a cursor behind.
    releasecsr(ctx, s, csr);
    if (!found) return reflfail(ctx, "REFLECT: Invalid value for list element #%d.\n", i + 1);
  }
  std::memcpy(iterindices(it), tuple.data(), sizeof(int32_t) * static_cast<size_t>(dims));
  // Clears the end mark and keeps the kind of walk, so the next step continues from the given
  // tuple even if the iterator had finished.
  it->state = static_cast<uint16_t>((it->state & ITERST_SPARSE) | ITERST_ONCELL);
  return 0;
}
