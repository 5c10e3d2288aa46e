// The `oci` driver: an initialisations block on "kvoci.oci:[options]user/password@db"
// reads and writes database tables, one statement per label, through a private context
// of its own with one connection. Labels name a table (and maybe its columns); they are
// checked to hold names only before a statement is built from them, and every value
// travels as a bind variable.
#include <cstring>
#include <new>
#include <string>

#include "kvmod_table.h"
#include "ocicols.h"
#include "ocilabel.h"

namespace {

const kvnitable *ni() { return kvmod_ni(); }

// In a label's structure kind, 0x1000 alone marks a scalar passed by reference (a scalar
// being written).
constexpr uint32_t kByReference = 0x1000;
constexpr uint32_t kArrayKind = KV_TYP_ARRAY, kSetKind = KV_TYP_SET, kListKind = KV_TYP_LIST;

// The stream options into the private context, as the module parameters would set them.
void applyoptions(ocicontext *c, const ociopts &opts) {
  if (opts.debug && !(c->flags & OCI_F_NODEBUG)) c->flags |= OCI_F_DEBUG | OCI_F_VERBOSE;
  if (opts.noindex) c->flags &= ~OCI_F_NDXCOL;
  if (opts.colsize >= 0) c->colsize = ocicolsizefor(opts.colsize);
  if (opts.bufsize >= 0) c->bufsize = ocibufsizefor(opts.bufsize);
}

void *ociopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  if (!ctx || !(info->mode & F_INITBLOCK)) return nullptr;
  ocicontext *c = ocinewcontext(ctx);
  if (!c) return nullptr;
  c->flags |= OCI_F_VERBOSE | OCI_F_AUTOCOMMIT;
  ociopts opts;
  const char *connection = ociparseopts(fname ? fname : "", &opts);
  applyoptions(c, opts);
  const int status = ociconnect(ctx, c, connection);
  if (status == 0 && c->success) {
    info->mode &= ~F_INITBLOCK;
    return c;
  }
  ocifreecontext(c);
  info->mode |= F_SILENT;  // the client's texts said why
  return nullptr;
}

int ociclose(kvexecctx *ctx, void *handle, int) {
  auto *c = static_cast<ocicontext *>(handle);
  if (!c) return 0;
  bool ok = true;
  if (ociconn *conn = c->current) {
    ociconn **at = &c->conns;
    while (*at != conn) at = &(*at)->next;
    *at = conn->next;
    c->current = nullptr;
    ok = ocicloseconn(ctx, c, conn);
  }
  ocifreecontext(c);
  return ok ? 0 : -1;
}

int labelfail(kvexecctx *ctx, ocicontext *c, const char *text, const char *label) {
  c->success = 0;
  kvmod_error(ctx, oci_messages, text, label);
  return 1;
}

// The columns an element type takes (0: none).
int columnsof(kvexecctx *ctx, int type) {
  ocielement e;
  return ocidescribe(ctx, type, &e) ? e.count() : 0;
}

// The number of bind variables for an object written without a column list.
int valuecount(kvexecctx *ctx, ocicontext *c, uint32_t type, void *obj) {
  const uint32_t kind = type & KV_TYP_KINDMASK;
  if (kind == kArrayKind && obj) {
    auto *a = static_cast<kvarray *>(obj);
    return columnsof(ctx, ni()->getarrtype(a)) + ((c->flags & OCI_F_NDXCOL) ? ni()->getarrdim(a) : 0);
  }
  if (kind == kSetKind && obj) return columnsof(ctx, ni()->getsettype(obj) & KV_TYP_BASEMASK);
  if (kind == kListKind && obj) {
    auto *l = static_cast<kvlist *>(obj);
    int first = 0;
    kvvalue v{};
    const int n = ni()->getlistsize(l);
    const bool isarray = ni()->getnextlistelt(l, nullptr, &first, &v) && v.p &&
                         ((first & KV_TYP_KINDMASK) == KV_TYP_ARRAY ||
                          (ocitypedef(ctx, first & KV_TYP_BASEMASK) & 0xf000) == KV_TYP_ARRAY);
    if (isarray) return n + ((c->flags & OCI_F_AUTONDX) ? 0 : ni()->getarrdim(static_cast<kvarray *>(v.p)));
    const int ltype = ni()->getlisttype(l) & (KV_TYP_BASEMASK | KV_TYP_KINDMASK);
    return ltype != 0 ? columnsof(ctx, ltype) : n;
  }
  return columnsof(ctx, static_cast<int>(type & KV_TYP_BASEMASK));
}

// One label's statement on its object: 0 done, 1 when the operation ends.
int runlabel(kvexecctx *ctx, ocicontext *c, const char *label, uint32_t type, void *obj, bool reading) {
  if (!*label) return labelfail(ctx, c, "OCI: `oci' does not support empty strings as label.\n", label);
  const char *rest = label;
  const bool noindex = ocilabelprefix(&rest);
  ocilabel parsed;
  if (!ociparselabel(rest, &parsed))
    return labelfail(ctx, c, "OCI: Invalid table or column names in label `%s'.\n", label);
  const int saved = c->flags;
  if (noindex) c->flags &= ~OCI_F_NDXCOL;
  const uint32_t kind = type & KV_TYP_KINDMASK;
  std::string sql;
  if (reading) {
    sql = ociselect(parsed);
  } else {
    const int n = parsed.hascolumns ? parsed.ncolumns : valuecount(ctx, c, type, obj);
    sql = ociinsert(parsed, n);
  }
  c->sql = sql.data();  // the current label's statement and object, while it runs
  c->dest = obj;
  c->dtype = static_cast<int>(type & ~KV_TYP_LABELMASK);
  int status;
  if (kind == kArrayKind || kind == kSetKind || kind == kListKind) {
    const ociobjkind which = kind == kArrayKind ? OCI_OBJ_ARRAY : kind == kSetKind ? OCI_OBJ_SET : OCI_OBJ_LIST;
    status = ocitransfer(ctx, c, sql.c_str(), which, obj);
  } else if (kind != 0 && kind != kByReference) {
    c->success = 0;
    status = ocifail(ctx, "OCI: Wrong column type.\n");
  } else if (reading) {
    status = ociscalarfrom(ctx, c, sql.c_str(), static_cast<int>(type & KV_TYP_BASEMASK), obj);
  } else {
    status = ociscalarto(ctx, c, sql.c_str(), static_cast<int>(type & KV_TYP_BASEMASK), obj);
  }
  c->flags = (c->flags & ~OCI_F_NDXCOL) | (saved & OCI_F_NDXCOL);
  c->sql = c->dest = nullptr;
  return status != 0 || !c->success ? 1 : 0;
}

int labels(kvexecctx *ctx, void *handle, int n, const char **names, uint32_t *types, void **values, int *counts) {
  auto *c = static_cast<ocicontext *>(handle);
  int pending = n;
  c->dlayout = types;  // the block's type words, for the labels' record layouts
  for (int i = 0; i < n; ++i) {
    int failed = 1;
    try {
      failed = runlabel(ctx, c, names[i] ? names[i] : "", types[i], values[i], counts != nullptr);
    } catch (const std::bad_alloc &) {
      ocifail(ctx, "OCI: Out of memory error.\n");  // the statement text could not be made
    }
    if (failed) break;
    if (counts) counts[i] = c->rowxfr;
    values[i] = nullptr;
    --pending;
  }
  c->dlayout = nullptr;
  return pending;
}

int ociinitfrom(kvexecctx *ctx, void *handle, int n, const char **names, uint32_t *types, void **values, int *counts) {
  return labels(ctx, handle, n, names, types, values, counts);
}

int ociinitto(kvexecctx *ctx, void *handle, int n, const char **names, uint32_t *types, void **values) {
  return labels(ctx, handle, n, names, types, values, nullptr);
}

kviodrvop ops[] = {
    kvmod_op_open(ociopen),
    kvmod_op_close(ociclose),
    kvmod_op_initfrom(ociinitfrom),
    kvmod_op_initto(ociinitto),
    kvmod_op_info("[debug;][noindex;][colsize=#;][bufsize=#;]user/password@db"),
    kvmod_op_showname(ocishowname),
    kvmod_op_end(),
};

}  // namespace

kviodrvdef oci_drivers[] = {{"oci", ops}, {nullptr, nullptr}};
