/* Lists: the record and its nodes, appending, emptying, copying, untyping, equality,
 * the type services of list types and the internal functions of the list operators.
 * Not for sets (sets.h) nor for the unions a list may hold (unions.h). */
#ifndef KAVRI_LISTS_H
#define KAVRI_LISTS_H

#include <cstdint>

#include "runtime/values/valmodel.h"

/* Typed lists use the short node (up to `val`); untyped lists also keep each value's
 * type word. */
struct kvlistnode {
  kvlistnode *next;
  kvlistnode *prev;
  kvvalue val;
  uint32_t type; /* untyped nodes only */
};

struct kvlist {
  uint32_t type; /* element type, shared flag 0x1000, dynamic flag, type code */
  int32_t size;
  int32_t nref;
  uint32_t curpos; /* 1-based position of `cur`, 0 when there is no cursor */
  kvlistnode *cur;
  kvlistnode *first;
  kvlistnode *last;
};
static_assert(sizeof(kvlist) == 40);

inline constexpr uint64_t kvlisttypednode = offsetof(kvlistnode, type);
inline constexpr uint64_t kvlistuntypednode = sizeof(kvlistnode);

inline uint32_t kvlistelt(const kvlist *l) { return kvtwbase(l->type); }
inline bool kvlistisdynamic(const kvlist *l) { return (l->type & KV_TYP_DYNAMIC) != 0; }
inline bool kvlistismodifiable(const kvlist *l) { return kvlistisdynamic(l) && !(l->type & KV_SHARED_FLAG); }
/* Type word of a node's value: the list's element type, or the node's own. */
inline uint32_t kvlistnodetype(const kvlist *l, const kvlistnode *n) { return kvlistelt(l) ? kvlistelt(l) : n->type; }

/* ---- Values held by list nodes (also used by unions) ---- */

/* Takes or drops the reference that a container holds on a value of the full type word
 * (anonymous arrays, sets, lists and procedure references by their kind; mpvar, linctr
 * and table types through their entries). Scalars hold nothing. */
void kvholdvalue(kvexecctx *ctx, uint32_t tw, void *value);
void kvdropvalue(kvexecctx *ctx, uint32_t tw, void *value);

/* ---- Records ---- */

kvlist *kvalloclist(kvexecctx *ctx, uint32_t tw);
/* Drops one reference; the last releases the elements and the record. */
void kvdellist(kvexecctx *ctx, kvlist *l);
/* Appends without checks, adding the value's reference. */
void kvlistpush(kvexecctx *ctx, kvlist *l, uint32_t tw, const kvvalue *v);
/* Empties without checks, releasing the elements. */
void kvlistclear(kvexecctx *ctx, kvlist *l);
/* A new dynamic list with the same element type and elements (references added). */
kvlist *kvlistcopy(kvexecctx *ctx, const kvlist *l);
/* Replaces typed nodes by untyped ones; the element type becomes 0. */
void kvlistuntype(kvexecctx *ctx, kvlist *l);
/* 1 equal, 0 not. */
int kvlisteq(kvexecctx *ctx, const kvlist *a, const kvlist *b);

/* ---- Module and host entries ---- */

int kvaddlistelt(kvexecctx *ctx, kvlist *l, int type, kvvalue *value);
int kvprependlistelt(kvexecctx *ctx, kvlist *l, int type, kvvalue *value);
int kvresetlist(kvexecctx *ctx, kvlist *l);
/* Set twin of kvaddlistelt used by constant groups: the status of kvgetsetndx. */
int kvaddsetelt(kvexecctx *ctx, struct kvset *s, int type, kvvalue *value);

/* ---- Type services of list types ---- */

void *kvcreatelist(kvexecctx *ctx, void *modctx, void *value, int ndx);
/* Read-only view of a list another model shares, with element base type elt: null after
 * message 1019 when it is missing, not shared or of another element type. */
kvlist *kvlistview(kvexecctx *ctx, uint32_t elt, const kvlist *l);
void kvdellistsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvcopylist(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
int kvcomparelist(kvexecctx *ctx, void *modctx, void *a, void *b, int ndx);
int64_t kvsizelist(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvlistutypesvc(kvutype *ut);

/* ---- Internal functions ---- */

int kvif_newlist(kvexecctx *ctx);
int kvif_listcopy(kvexecctx *ctx);
int kvif_listdel(kvexecctx *ctx);
int kvif_listclear(kvexecctx *ctx);
int kvif_listassign(kvexecctx *ctx);
int kvif_listaddto(kvexecctx *ctx);
int kvif_listsubfrom(kvexecctx *ctx);
int kvif_listcat(kvexecctx *ctx);
int kvif_listcuttail(kvexecctx *ctx);
int kvif_listsize(kvexecctx *ctx);
int kvif_listfinal(kvexecctx *ctx);
int kvif_listeq(kvexecctx *ctx);
int kvif_listelt(kvexecctx *ctx);
int kvif_listremelt(kvexecctx *ctx);
int kvif_listinit(kvexecctx *ctx);
int kvif_listnext(kvexecctx *ctx);
int kvif_listfirst(kvexecctx *ctx);
int kvif_listlast(kvexecctx *ctx);
int kvif_cuthead(kvexecctx *ctx);
int kvif_cuttail(kvexecctx *ctx);
int kvif_splithead(kvexecctx *ctx);
int kvif_splittail(kvexecctx *ctx);
int kvif_reverse(kvexecctx *ctx);
int kvif_reversed(kvexecctx *ctx);
int kvif_findfirst(kvexecctx *ctx);
int kvif_findlast(kvexecctx *ctx);
int kvif_gethead(kvexecctx *ctx);
int kvif_gettail(kvexecctx *ctx);
int kvif_set2list(kvexecctx *ctx);
int kvif_listisdynamic(kvexecctx *ctx);
int kvif_newshlist(kvexecctx *ctx);
int kvif_listprev(kvexecctx *ctx);
int kvif_listconv(kvexecctx *ctx);
int kvif_lst2set(kvexecctx *ctx);

#endif
