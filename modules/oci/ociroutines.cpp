// kvoci's routines: logons and logoffs, the statements that read one value or run
// without results, transactions, and the overloads taking kvsystem texts. Each works on
// the run's current connection and records its outcome in ocisuccess, ocirowcnt and
// ocirowxfr; database errors never stop the model.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ocilabel.h"
#include "ocimod.h"

namespace {

// What the logon trace shows in place of the password.
constexpr const char *kPasswordShown = "********";
constexpr int kPathMax = 1024;
constexpr int kStackCopyMax = 1024;

ocicontext *octx(void *cv) { return static_cast<ocicontext *>(cv); }

void reset_outcome(ocicontext *c) { ociresetoutcome(c); }

const OraText *ot(const char *s) { return reinterpret_cast<const OraText *>(s); }
ub4 len(const char *s) { return static_cast<ub4>(std::strlen(s)); }

int no_connection(kvexecctx *ctx) { return ocifail(ctx, "OCI: No connection.\n"); }

// The smallest positive id no open connection has.
int free_id(const ocicontext *c) {
  for (int id = 1;; ++id) {
    bool used = false;
    for (const ociconn *k = c->conns; k && !used; k = k->next) used = k->id == id;
    if (!used) return id;
  }
}

// Our own client opens a database file: it must pass the host's path rules for writing.
// Gives the path to log on to (the checked absolute one), or null when refused.
const char *checked_database(kvexecctx *ctx, const char *db, char *path) {
  if (!oci_filedb || !*db || std::strncmp(db, "pg:", 3) == 0) return db;
  return kvmod_ni()->pathcheck(ctx, db, path, kPathMax, KVPATH_WRITE | KVPATH_PREFIX) == 0 ? path : nullptr;
}

// The logon's trace: a placeholder for the password, and the database without the
// passwords its connection string may hold.
void trace_logon(kvexecctx *ctx, const char *user, const char *db) {
  std::string shown;
  try {
    shown = ocihidesecrets(db);
  } catch (const std::bad_alloc &) {
    shown = "****";
  }
  kvmod_ni()->dispmsg(ctx, "OCI: OCILogon(%s,%s,%s)\n", user, kPasswordShown, shown.c_str());
}

int logon(kvexecctx *ctx, ocicontext *c, const char *user, const char *password, const char *db) {
  reset_outcome(c);
  const bool verbose = (c->flags & OCI_F_VERBOSE) != 0;
  if (oci_restricted) {
    if (verbose) ocifail(ctx, "OCI: access denied.\n");
    return 0;
  }
  if (c->flags & OCI_F_DEBUG) trace_logon(ctx, user, db);
  char path[kPathMax];
  const char *database = checked_database(ctx, db, path);
  if (!database) {
    if (verbose) ocifail(ctx, "OCI: access denied.\n");
    return 0;
  }
  OCISvcCtx *svc = nullptr;
  const sword st =
      oci.Logon(c->env, c->err, &svc, ot(user), len(user), ot(password), len(password), ot(database), len(database));
  if (!ocicheck(ctx, c, st) || !svc) return 0;
  auto *conn = static_cast<ociconn *>(std::calloc(1, sizeof(ociconn)));
  char *buffer = conn ? static_cast<char *>(std::malloc(static_cast<size_t>(c->bufsize))) : nullptr;
  if (!buffer) {
    std::free(conn);
    oci.Logoff(svc, c->err);
    return ocifail(ctx, "OCI: Out of memory error.\n");
  }
  conn->id = free_id(c);
  conn->svc = svc;
  conn->buffer = buffer;
  conn->bufsize = c->bufsize;
  conn->next = c->conns;
  c->conns = c->current = conn;
  ++c->nconn;
  c->success = 1;
  return 0;
}

using stmtguard = ocistmt;

}  // namespace

ocistmt::~ocistmt() {
  if (stmt) oci.HandleFree(stmt, OCI_HTYPE_STMT);
}

void ociresetoutcome(ocicontext *c) { c->success = c->truncsize = c->rowcnt = c->rowxfr = 0; }

ub4 ociexecmode(const ocicontext *c) { return (c->flags & OCI_F_AUTOCOMMIT) ? OCI_COMMIT_ON_SUCCESS : OCI_DEFAULT; }

int ociprepare(kvexecctx *ctx, ocicontext *c, const char *sql, ocistmt *g, bool *go) {
  *go = false;
  void *stmt = nullptr;
  if (oci.HandleAlloc(c->env, &stmt, OCI_HTYPE_STMT, 0, nullptr) != OCI_SUCCESS || !stmt) {
    if (c->flags & OCI_F_VERBOSE) ocireport(ctx, c);
    return ocifail(ctx, "OCI: Statement cannot be created.\n");
  }
  g->stmt = static_cast<OCIStmt *>(stmt);
  if (c->flags & OCI_F_DEBUG) kvmod_ni()->dispmsg(ctx, "OCI: OCIStmtPrepare(%s)\n", sql);
  *go = ocicheck(ctx, c, oci.StmtPrepare(g->stmt, c->err, ot(sql), len(sql), OCI_NTV_SYNTAX, OCI_DEFAULT)) != 0;
  return 0;
}

namespace {

int prepare(kvexecctx *ctx, ocicontext *c, const char *sql, stmtguard *g, bool *go) {
  return ociprepare(ctx, c, sql, g, go);
}

bool execute(kvexecctx *ctx, ocicontext *c, OCIStmt *stmt) {
  return ocicheck(ctx, c, oci.StmtExecute(c->current->svc, stmt, c->err, 1, 0, nullptr, nullptr, ociexecmode(c)));
}

void read_rowcount(ocicontext *c, OCIStmt *stmt) {
  ub4 rows = 0;
  if (oci.AttrGet(stmt, OCI_HTYPE_STMT, &rows, nullptr, OCI_ATTR_ROWS_FETCHED, c->err) == OCI_SUCCESS)
    c->rowcnt = static_cast<int>(rows > INT32_MAX ? INT32_MAX : rows);
}

// Runs the statement with column 1 defined into `value`: 0 (outcome recorded) or the
// status of a module error.
int read_first(kvexecctx *ctx, ocicontext *c, const char *sql, ub2 dty, void *value, sb4 size) {
  stmtguard g;
  bool go = false;
  if (const int st = prepare(ctx, c, sql, &g, &go)) return st;
  if (!go) return 0;
  OCIDefine *def = nullptr;
  if (!ocicheck(ctx, c, oci.DefineByPos(g.stmt, &def, c->err, 1, value, size, dty, nullptr, nullptr, nullptr, 0)))
    return 0;
  if (!execute(ctx, c, g.stmt)) return 0;
  c->success = 1;
  read_rowcount(c, g.stmt);
  c->rowxfr = 1;
  return 0;
}

// The statement argument of a read or execute routine: the first, on top.
const char *statement_arg(kvexecctx *ctx) {
  const char *s = static_cast<const char *>(kvmod_arg(ctx, 0).p);
  return s ? s : "";
}

// kvsystem's published entries for texts.
int textlen(ocicontext *c, kvexecctx *ctx, kvsystext *t) { return kvmod_textlen(ctx, c->sys, t); }
const char *textchars(ocicontext *c, kvexecctx *ctx, kvsystext *t) { return kvmod_textchars(ctx, c->sys, t); }

// Whether the model uses kvsystem, whose texts the text overloads read.
bool has_texts(const ocicontext *c) { return kvmod_hassystext(c->sys); }

// Without kvsystem a text overload refuses, its `nargs` arguments leaving the stack
// (a function's first one stays for its result).
int wrong_text(kvexecctx *ctx, int nargs) {
  kvmod_top(ctx) -= nargs;
  return ocifail(ctx, "OCI: Wrong 'text' type.\n");
}

// Runs a statement routine on the text argument on top, as a string: a short statement
// is copied on the stack, a long one to the heap, so that it outlives nothing it needs.
// nargs: the routine's arguments, the statement first.
int with_statement_text(kvexecctx *ctx, void *cv, int (*routine)(kvexecctx *, void *), bool function, int nargs = 1) {
  ocicontext *c = octx(cv);
  kvslot &arg = kvmod_arg(ctx, 0);
  if (!has_texts(c)) return wrong_text(ctx, function ? nargs - 1 : nargs);
  auto *t = static_cast<kvsystext *>(arg.p);
  const int n = t ? textlen(c, ctx, t) : 0;
  if (n <= 0) {
    arg.p = nullptr;
    return routine(ctx, cv);
  }
  char local[kStackCopyMax];
  char *copy = n < kStackCopyMax ? local : static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
  if (!copy) return ocifail(ctx, "OCI: Out of memory error.\n");
  // Never more than the characters there are, whatever length was reported.
  const char *chars = textchars(c, ctx, t);
  const size_t have = strnlen(chars, static_cast<size_t>(n));
  std::memcpy(copy, chars, have);
  copy[have] = '\0';
  arg.p = copy;
  const int st = routine(ctx, cv);
  if (copy != local) std::free(copy);
  return st;
}

}  // namespace

bool ocicloseconn(kvexecctx *ctx, ocicontext *c, ociconn *conn) {
  if (c->flags & OCI_F_DEBUG) kvmod_ni()->dispmsg(ctx, "OCI: OCILogoff\n");
  const sword st = oci.Logoff(conn->svc, c->err);
  bool ok = true;
  if (st != OCI_SUCCESS && st != OCI_SUCCESS_WITH_INFO) {
    if (c->flags & OCI_F_VERBOSE) ocireport(ctx, c);
    ocifail(ctx, "OCI: Error when closing a connection.\n");
    ok = false;
  }
  std::free(conn->buffer);
  std::free(conn);
  --c->nconn;
  return ok;
}

int ocilogon3(kvexecctx *ctx, void *cv) {
  const char *user = kvmod_popstr(ctx);
  const char *password = kvmod_popstr(ctx);
  const char *db = kvmod_popstr(ctx);
  return logon(ctx, octx(cv), user, password, db);
}

int ociconnect(kvexecctx *ctx, ocicontext *c, const char *connection) {
  const ocilogonparts parts = ocisplitconn(connection ? connection : "");
  return logon(ctx, c, parts.user.c_str(), parts.password.c_str(), parts.db.c_str());
}

int ocilogon1(kvexecctx *ctx, void *cv) { return ociconnect(ctx, octx(cv), kvmod_popstr(ctx)); }

int ocilogoff(kvexecctx *ctx, void *cv) {
  ocicontext *c = octx(cv);
  ociconn *conn = c->current;
  if (!conn) return no_connection(ctx);
  c->success = 1;
  c->rowcnt = c->rowxfr = 0;
  ociconn **at = &c->conns;
  while (*at != conn) at = &(*at)->next;
  *at = conn->next;
  c->current = conn->next ? conn->next : c->conns;
  if (!ocicloseconn(ctx, c, conn)) c->success = 0;
  return 0;
}

int ocireadstring(kvexecctx *ctx, void *cv) {
  ocicontext *c = octx(cv);
  const char *sql = statement_arg(ctx);
  reset_outcome(c);
  kvmod_arg(ctx, 0).p = const_cast<char *>(kvmod_ni()->regstring(ctx, ""));
  ociconn *conn = c->current;
  if (!conn) return no_connection(ctx);
  if (conn->bufsize < c->colsize)
    return kvmod_error(ctx, oci_messages, "OCI: Buffer too small (%ul/%d).\n", static_cast<unsigned>(c->colsize),
                       conn->bufsize);
  conn->buffer[0] = '\0';
  const int st = read_first(ctx, c, sql, SQLT_STR, conn->buffer, c->colsize);
  if (st == 0 && c->success) kvmod_arg(ctx, 0).p = const_cast<char *>(kvmod_ni()->regstring(ctx, conn->buffer));
  return st;
}

int ocireadinteger(kvexecctx *ctx, void *cv) {
  ocicontext *c = octx(cv);
  const char *sql = statement_arg(ctx);
  reset_outcome(c);
  kvmod_arg(ctx, 0).i = 0;
  if (!c->current) return no_connection(ctx);
  int32_t value = 0;
  const int st = read_first(ctx, c, sql, SQLT_INT, &value, sizeof value);
  kvmod_arg(ctx, 0).i = value;
  return st;
}

int ocireadreal(kvexecctx *ctx, void *cv) {
  ocicontext *c = octx(cv);
  const char *sql = statement_arg(ctx);
  reset_outcome(c);
  kvmod_arg(ctx, 0).r = 0;
  if (!c->current) return no_connection(ctx);
  double value = 0;
  const int st = read_first(ctx, c, sql, SQLT_FLT, &value, sizeof value);
  kvmod_arg(ctx, 0).r = value;
  return st;
}

int ociexecute(kvexecctx *ctx, void *cv) {
  ocicontext *c = octx(cv);
  const char *sql = kvmod_popstr(ctx);
  reset_outcome(c);
  if (!c->current) return no_connection(ctx);
  stmtguard g;
  bool go = false;
  if (const int st = prepare(ctx, c, sql, &g, &go)) return st;
  if (!go || !execute(ctx, c, g.stmt)) return 0;
  c->success = 1;
  read_rowcount(c, g.stmt);
  return 0;
}

namespace {

// A statement with an array, a set or a list: the statement on top, the object below.
int execute_with(kvexecctx *ctx, void *cv, ociobjkind kind) {
  const char *sql = kvmod_popstr(ctx);
  void *obj = kvmod_popptr(ctx);
  return ocitransfer(ctx, octx(cv), sql, kind, obj);
}

}  // namespace

int ociexecutearray(kvexecctx *ctx, void *cv) { return execute_with(ctx, cv, OCI_OBJ_ARRAY); }
int ociexecuteset(kvexecctx *ctx, void *cv) { return execute_with(ctx, cv, OCI_OBJ_SET); }
int ociexecutelist(kvexecctx *ctx, void *cv) { return execute_with(ctx, cv, OCI_OBJ_LIST); }

namespace {

int end_transaction(kvexecctx *ctx, ocicontext *c, bool commit) {
  if (!c->current) return no_connection(ctx);
  OCISvcCtx *svc = c->current->svc;
  const sword st = commit ? oci.TransCommit(svc, c->err, OCI_DEFAULT) : oci.TransRollback(svc, c->err, OCI_DEFAULT);
  c->success = ocicheck(ctx, c, st);
  return 0;
}

}  // namespace

int ocicommit(kvexecctx *ctx, void *cv) { return end_transaction(ctx, octx(cv), true); }
int ocirollback(kvexecctx *ctx, void *cv) { return end_transaction(ctx, octx(cv), false); }

int ocilogon3text(kvexecctx *ctx, void *cv) {
  ocicontext *c = octx(cv);
  if (!has_texts(c)) return wrong_text(ctx, 3);
  for (int k = 0; k < 3; ++k) {
    kvslot &arg = kvmod_arg(ctx, k);
    arg.p = const_cast<char *>(textchars(c, ctx, static_cast<kvsystext *>(arg.p)));
  }
  return ocilogon3(ctx, cv);
}

int ocilogon1text(kvexecctx *ctx, void *cv) {
  ocicontext *c = octx(cv);
  if (!has_texts(c)) return wrong_text(ctx, 1);
  kvslot &arg = kvmod_arg(ctx, 0);
  arg.p = const_cast<char *>(textchars(c, ctx, static_cast<kvsystext *>(arg.p)));
  return ocilogon1(ctx, cv);
}

int ocireadstringtext(kvexecctx *ctx, void *cv) { return with_statement_text(ctx, cv, ocireadstring, true); }
int ocireadintegertext(kvexecctx *ctx, void *cv) { return with_statement_text(ctx, cv, ocireadinteger, true); }
int ocireadrealtext(kvexecctx *ctx, void *cv) { return with_statement_text(ctx, cv, ocireadreal, true); }
int ociexecutetext(kvexecctx *ctx, void *cv) { return with_statement_text(ctx, cv, ociexecute, false); }

int ociexecutearraytext(kvexecctx *ctx, void *cv) { return with_statement_text(ctx, cv, ociexecutearray, false, 2); }
int ociexecutesettext(kvexecctx *ctx, void *cv) { return with_statement_text(ctx, cv, ociexecuteset, false, 2); }
int ociexecutelisttext(kvexecctx *ctx, void *cv) { return with_statement_text(ctx, cv, ociexecutelist, false, 2); }
