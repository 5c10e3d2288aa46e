// The interpreter's own internal functions (numbers in kvifuncs.h): the end of a run,
// model and package parameters, text functions, message domains, unique names,
// versions and memory use, publishing, constant groups, values of module types and
// unions, type-code queries, the array loops over true entries, and the adapters of
// older code. Each takes its operands from the stack (top first), leaves its result in
// the slot of its deepest operand and returns a status.
// Not for: the operations on values (runtime/values) or the table itself (ifunctable.cpp).
#ifndef KAVRI_INTERPIF_H
#define KAVRI_INTERPIF_H

#include "runtime/exec/kvexec.h"

// Run and parameters (ifunc_run.cpp).
int kvif_exit(kvexecctx *ctx);
int kvif_initparam(kvexecctx *ctx);
int kvif_setrandseed(kvexecctx *ctx);
int kvif_pkgparams(kvexecctx *ctx);
int kvif_versionnum(kvexecctx *ctx);
int kvif_versionstr(kvexecctx *ctx);
int kvif_memuse(kvexecctx *ctx);
int kvif_opendom(kvexecctx *ctx);
int kvif_gettext(kvexecctx *ctx);
int kvif_gettext2(kvexecctx *ctx);
int kvif_setmatherr(kvexecctx *ctx);
int kvif_dumpcallstack(kvexecctx *ctx);

// Converts a parameter's text to a value of base type 1 to 4 into *out: 0, or 1 when
// the text does not fit the type. Integers and reals are numbers followed by nothing
// but white space; a boolean is true for "true" or "TRUE", a number its value, any
// other text false; a string is the text interned in the context's model.
int kvparseval(kvexecctx *ctx, int type, const char *text, kvslot *out);

// Texts (ifunc_text.cpp).
int kvif_substr(kvexecctx *ctx);
int kvif_strcat(kvexecctx *ctx);
int kvif_strdif(kvexecctx *ctx);
int kvif_int2str(kvexecctx *ctx);
int kvif_str2bool(kvexecctx *ctx);
int kvif_strfmts(kvexecctx *ctx);
int kvif_strfmti(kvexecctx *ctx);
int kvif_strfmtr(kvexecctx *ctx);
int kvif_strfmtrd(kvexecctx *ctx);
int kvif_strsize(kvexecctx *ctx);
int kvif_timestamp(kvexecctx *ctx);
int kvif_newmuid(kvexecctx *ctx);
int kvif_getedb(kvexecctx *ctx);
int kvif_freetext(kvexecctx *ctx);

// Publishing and constant groups (ifunc_publish.cpp, cstgrp.cpp).
int kvif_publish(kvexecctx *ctx);
int kvif_unpublish(kvexecctx *ctx);
int kvif_newcstgrp(kvexecctx *ctx);
// The model's own dictionary entry of a name: created at the model's level, an entry
// of a lower level being first shadowed there by a copy (kind and value).
kvhte *kvmodelhte(kvmodel *model, const char *name);

// Values of module types, type codes and unions (ifunc_xtype.cpp).
int kvif_xnew(kvexecctx *ctx);
int kvif_xdel(kvexecctx *ctx);
int kvif_xassign(kvexecctx *ctx);
int kvif_xtostring(kvexecctx *ctx);
int kvif_xfromstr(kvexecctx *ctx);
int kvif_xincref(kvexecctx *ctx);
int kvif_xclone(kvexecctx *ctx);
int kvif_xcmp(kvexecctx *ctx);
int kvif_sharedx(kvexecctx *ctx);
int kvif_setattr(kvexecctx *ctx);
int kvif_xminmax(kvexecctx *ctx);
int kvif_typestruct(kvexecctx *ctx);
int kvif_typeeltype(kvexecctx *ctx);
int kvif_union2int(kvexecctx *ctx);
int kvif_union2real(kvexecctx *ctx);
int kvif_union2bool(kvexecctx *ctx);

// Array loops over true entries (ifunc_arrloop.cpp).
int kvif_arrfirst(kvexecctx *ctx);
int kvif_arrnext(kvexecctx *ctx);
int kvif_firstentm(kvexecctx *ctx);
int kvif_nextentm(kvexecctx *ctx);

// Adapters of the code of older BIM formats (ifunc_adapt.cpp).
int kvif_varinit_r(kvexecctx *ctx);
int kvif_ctrinit_r(kvexecctx *ctx);
int kvif_xinit_r(kvexecctx *ctx);
int kvif_makesos_r(kvexecctx *ctx);
int kvif_copypb_r(kvexecctx *ctx);
// Replaces the address on top of the stack by the value stored there, then runs fn.
template <int (*fn)(kvexecctx *)>
int kvif_deref(kvexecctx *ctx) {
  if (!ctx->sp->p) return KV_ST_NULLREF;
  ctx->sp->p = *static_cast<void **>(ctx->sp->p);
  return fn(ctx);
}

#endif
