// The client's sixteen calls. Each checks its handles, clears the error records it
// writes, and leaves one record per failure; nothing a caller passes as a password or a
// connection string is ever copied into a record.
#include <cstdlib>
#include <cstring>
#include <new>

#include "ociconvert.h"
#include "ocihandles.h"

// Exports a C call interface over a database connection. The calls turn the caller's opaque
// pointers back into handles, and the environment owns all the others. Preparing a statement
// stores its text and finds its placeholders; binds and defines then attach caller memory, and
// execution prepares the text on the connection, reads the bound values, runs them and fetches the
// first rows. Later fetches continue from the row where the open result stands. A service context
// and the statements executed on it point at each other, so whichever goes first must undo the
// link.
#define KVOCI_EXPORT extern "C" __attribute__((visibility("default")))

// The macro's extern "C" gives this object external linkage under its plain name; a
// namespace-scope const would otherwise be local to this source.
KVOCI_EXPORT const int kvociclient_filedb = 1;

namespace kvoci_client {

namespace {

// The largest extra memory a caller may request with a handle, 1048576 bytes; a larger request
// fails as if memory had run out.
constexpr size_t kUserMemMax = 1 << 20;

// Error numbers of the calls.
constexpr int kErrNotAllBound = 1008;
constexpr int kErrBadVariable = 1036;
constexpr int kErrNotInSelect = 1007;
constexpr int kErrBadCharset = 12715;
constexpr int kErrBadAttr = 24315;
constexpr int kErrNoDescriptor = 24334;
constexpr int kErrNotExecuted = 24338;
constexpr int kErrBadMode = 24374;
constexpr int kErrOutOfMemory = 4031;

// Turns a caller's pointer into a handle of the wanted type, or null when it is null, lacks the
// mark or has another type. T must be a class that handles of `type` really derive from, because
// the final cast is unchecked: OCIHandleFree, for example, asks for Child with three different
// types.
template <class T>
T *as(const void *p, ub4 type) {
  auto *h = static_cast<Handle *>(const_cast<void *>(p));
  if (!h || h->mark != kHandleMark || h->type != type) return nullptr;
  return static_cast<T *>(h);
}

// Only environments and error handles carry records, so other handle types give null here instead
// of being cast to a class they do not have.
Records *records_of(const void *p) {
  auto *h = static_cast<Handle *>(const_cast<void *>(p));
  if (!h || h->mark != kHandleMark) return nullptr;
  if (h->type != OCI_HTYPE_ENV && h->type != OCI_HTYPE_ERROR) return nullptr;
  return static_cast<Records *>(h);
}

// Returns OCI_ERROR so that a failing call can record and return in one statement. A null `r`
// drops the record but still yields the error, which OCIAttrGet relies on when it gets no valid
// error handle.
sword report(Records *r, int code, std::string text) {
  if (r) r->records.push_back({code, std::move(text)});
  return OCI_ERROR;
}

sword report(Records *r, const Failure &f) { return report(r, f.code, f.text); }

void clear(Records *r) {
  if (r) r->records.clear();
}

// Gives zeroed memory, or null for a size of zero or above the limit. Callers therefore ask only
// when the size is positive, so that null means failure to them.
void *alloc_usermem(size_t size, void **out) {
  if (!out || size == 0) return nullptr;
  if (size > kUserMemMax) return nullptr;
  *out = std::calloc(1, size);
  return *out;
}

// The bind of every placeholder, in the statement's order (the last one made for a name),
// found once for all the elements of a run.
sword binds_in_order(const Stmt *s, std::vector<const Bind *> *order, Records *err) {
  // Starting from null pointers lets the check below find a placeholder that no bind filled.
  order->assign(s->placeholders.names.size(), nullptr);
  for (const auto &b : s->binds) {
    // A placeholder that occurs several times in the text has one position in names, so a single
    // bind serves all its occurrences.
    const int p = find_placeholder(s->placeholders.names, b->name);
    if (p >= 0) (*order)[static_cast<size_t>(p)] = b.get();
  }
  for (const Bind *b : *order)
    if (!b) return report(err, kErrNotAllBound, "not all variables bound");
  return OCI_SUCCESS;
}

// The values of element k of every bound placeholder, in the statement's order.
sword gather_params(const std::vector<const Bind *> &order, size_t k, std::vector<Value> *params, Records *err) {
  // Every slot is reset for each element, so no value of the previous element carries over.
  params->assign(order.size(), Value());
  for (size_t p = 0; p < order.size(); ++p) {
    Failure f;
    if (!read_bound(*order[p], k, &(*params)[p], &f)) return report(err, f);
  }
  return OCI_SUCCESS;
}

// Fetches up to n rows of the open result into the defines: the worst status of the rows.
sword fetch_rows(Stmt *s, ub4 n, Records *err) {
  s->rows = 0;
  sword status = OCI_SUCCESS;
  // Checked before any row is copied, so a define beyond the last column fails the call with no
  // caller buffer touched and `rows` at 0.
  for (const auto &d : s->defines)
    if (static_cast<int>(d->position) > s->columns) return report(err, kErrNotInSelect, "variable not in select list");
  while (s->rows < n && s->query->has_row()) {
    for (const auto &d : s->defines) {
      Failure f;
      const sword st = write_defined(*d, s->rows, s->query->column(static_cast<int>(d->position) - 1), &f);
      if (st == OCI_ERROR) return report(err, f);
      // A column written with a warning leaves its record but does not stop the fetch; the result
      // of report is ignored here because it would be OCI_ERROR.
      if (st == OCI_SUCCESS_WITH_INFO) {
        report(err, f);
        status = OCI_SUCCESS_WITH_INFO;
      }
    }
    ++s->rows;
    Failure f;
    if (!s->query->next(&f)) return report(err, f);
  }
  return status;
}

// Runs `sql` on the connection; false (with the failure recorded) when it fails.
bool command(Connection *conn, const char *sql, Records *err) {
  Failure f;
  if (conn->command(sql, &f)) return true;
  report(err, f);
  return false;
}

// Runs the prepared query once per element from `rowoff` (`iters` elements, at least
// one) until it turns out to return rows: then its result stays open and its first
// `iters` rows are fetched.
sword run_elements(Stmt *s, ub4 iters, ub4 rowoff, Records *err) {
  const ub4 runs = iters == 0 ? 1 : iters;
  std::vector<const Bind *> order;
  if (binds_in_order(s, &order, err) != OCI_SUCCESS) return OCI_ERROR;
  std::vector<Value> params;
  int64_t changed = 0;
  for (ub4 k = 0; k < runs; ++k) {
    // With iters = 3 and rowoff = 2, the runs read elements 2, 3 and 4 of the bound arrays.
    if (gather_params(order, rowoff + k, &params, err) != OCI_SUCCESS) return OCI_ERROR;
    Failure f;
    if (!s->query->run(params, &f)) return report(err, f);
    s->columns = s->query->columns();
    // Returning here means that a query uses the values of the first element only, whatever
    // `iters` is.
    if (s->columns > 0) return fetch_rows(s, iters, err);
    changed += s->query->changed();
  }
  // The changes of all elements are summed, so three elements changing 2 rows each report 6; the
  // sum is capped to fit the 32-bit attribute.
  s->rows = static_cast<ub4>(changed > UINT32_MAX ? UINT32_MAX : changed);
  return OCI_SUCCESS;
}

// A transaction opens at the first change (and around a run of several elements); a
// statement inside one runs under a savepoint, so that its failure undoes only itself,
// and commit-on-success mode ends the transaction when the statement succeeds.
sword execute_in_transaction(Stmt *s, Connection *conn, ub4 iters, ub4 rowoff, ub4 mode, Records *err) {
  const bool commit = (mode & OCI_COMMIT_ON_SUCCESS) != 0;
  bool began = false;
  // In commit mode a single element needs no BEGIN, since a lone statement outside a transaction
  // commits by itself. Several elements do need one, or a failure at the third would leave the
  // first two committed.
  if (s->query->changes_data() && !conn->in_transaction() && (!commit || iters > 1)) {
    if (!command(conn, "BEGIN", err)) return OCI_ERROR;
    began = true;
  }
  // Tests whether a transaction was open before this call: one begun just above is undone whole
  // and needs no savepoint. Queries inside a transaction get the savepoint too.
  const bool savepoint = conn->in_transaction() && !began;
  if (savepoint && !command(conn, "SAVEPOINT kvoci_statement", err)) return OCI_ERROR;
  sword status = run_elements(s, iters, rowoff, err);
  if (status == OCI_ERROR) {
    s->query.reset();  // releases what the statement holds before undoing it
    if (savepoint) {
      // Rolling back to a savepoint keeps the savepoint itself, so it is released as well;
      // otherwise one would pile up with each failed statement.
      command(conn, "ROLLBACK TO SAVEPOINT kvoci_statement", err);
      command(conn, "RELEASE SAVEPOINT kvoci_statement", err);
    } else if (began) {
      command(conn, "ROLLBACK", err);
    }
    return OCI_ERROR;
  }
  if (savepoint && !command(conn, "RELEASE SAVEPOINT kvoci_statement", err)) return OCI_ERROR;
  // This commits the whole open transaction, including changes made by earlier statements, and it
  // does so even when the present statement is a query.
  if (commit && conn->in_transaction()) {
    if (!command(conn, "COMMIT", err)) return OCI_ERROR;
  }
  // May be OCI_SUCCESS_WITH_INFO from the first rows, which still counts as success for the commit
  // above.
  return status;
}

}  // namespace

// Each deleted child removes itself from `children`, which is what ends the loop; iterating over
// the set instead would use an invalidated iterator. The children may go in any order, because
// statements and service contexts unlink from each other.
Env::~Env() {
  while (!children.empty()) delete *children.begin();
  std::free(usermem);
}

// Needs a live environment, so children must be destroyed before it, as the environment's
// destructor does.
Child::~Child() {
  env->children.erase(this);
  std::free(usermem);
}

// Statements outlive their service context: their queries are dropped while the connection still
// exists, and `source` is cleared so that a later close_result does not reach into the destroyed
// `users`.
SvcCtx::~SvcCtx() {
  for (Stmt *s : users) {
    s->query.reset();
    s->source = nullptr;
  }
}

// Ends the result but keeps the text, placeholders, binds and defines, so the statement can be
// executed again without being prepared anew. Descriptors handed out by OCIParamGet are freed
// here.
void Stmt::close_result() {
  query.reset();
  params.clear();
  columns = 0;
  rows = 0;
  if (source) source->users.erase(this);
  source = nullptr;
}

// Leaves the service context's `users` before the memory goes, so that no dangling statement stays
// there.
Stmt::~Stmt() { close_result(); }

}  // namespace kvoci_client

using namespace kvoci_client;

KVOCI_EXPORT sword OCIEnvNlsCreate(OCIEnv **envp, ub4 mode, dvoid *, dvoid *(*)(dvoid *, size_t),
                                   dvoid *(*)(dvoid *, dvoid *, size_t), void (*)(dvoid *, dvoid *), size_t xtramem_sz,
                                   dvoid **usrmempp, ub2 charset, ub2 ncharset) {
  // Failures of this call return only a status: there is no handle yet that could hold a record.
  if (!envp) return OCI_INVALID_HANDLE;
  *envp = nullptr;
  // Accepts just OCI_DEFAULT and OCI_THREADED; any other mode bit is refused.
  if ((mode & ~ub4{OCI_THREADED}) != 0) return OCI_ERROR;
  // Texts are UTF-8 throughout: the only character set on offer.
  if ((charset != 0 && charset != OCI_UTF8_CSID) || (ncharset != 0 && ncharset != OCI_UTF8_CSID)) return OCI_ERROR;
  auto *env = new (std::nothrow) Env();
  if (!env) return OCI_ERROR;
  if (xtramem_sz > 0 && !alloc_usermem(xtramem_sz, &env->usermem)) {
    delete env;
    return OCI_ERROR;
  }
  if (usrmempp) *usrmempp = env->usermem;
  *envp = reinterpret_cast<OCIEnv *>(env);
  return OCI_SUCCESS;
}

// Creates error and statement handles only; service contexts come from OCILogon. Records of a
// failure go to the parent environment, the one handle known at this point.
KVOCI_EXPORT sword OCIHandleAlloc(const dvoid *parenth, dvoid **hndlpp, const ub4 type, const size_t xtramem_sz,
                                  dvoid **usrmempp) {
  Env *env = as<Env>(parenth, OCI_HTYPE_ENV);
  if (!env || !hndlpp) return OCI_INVALID_HANDLE;
  *hndlpp = nullptr;
  clear(env);
  Child *h = nullptr;
  if (type == OCI_HTYPE_ERROR) {
    h = new (std::nothrow) Child(OCI_HTYPE_ERROR, env);
  } else if (type == OCI_HTYPE_STMT) {
    h = new (std::nothrow) Stmt(env);
  } else {
    return report(env, kErrBadAttr, "handle type not supported");
  }
  if (!h) return report(env, kErrOutOfMemory, "out of memory");
  // Registered before the extra memory is requested, so the `delete h` on failure takes the same
  // path as any other child, which erases itself from the set.
  env->children.insert(h);
  if (xtramem_sz > 0 && !alloc_usermem(xtramem_sz, &h->usermem)) {
    delete h;
    return report(env, kErrOutOfMemory, "out of memory");
  }
  if (usrmempp) *usrmempp = h->usermem;
  *hndlpp = h;
  return OCI_SUCCESS;
}

// The caller's type must match the one stored in the handle. Freeing an environment also destroys
// every child still in it, so their pointers must not be used afterwards.
KVOCI_EXPORT sword OCIHandleFree(dvoid *hndlp, const ub4 type) {
  if (type == OCI_HTYPE_ENV) {
    Env *env = as<Env>(hndlp, OCI_HTYPE_ENV);
    if (!env) return OCI_INVALID_HANDLE;
    delete env;
    return OCI_SUCCESS;
  }
  if (type != OCI_HTYPE_ERROR && type != OCI_HTYPE_STMT && type != OCI_HTYPE_SVCCTX) return OCI_INVALID_HANDLE;
  Child *h = as<Child>(hndlp, type);
  if (!h) return OCI_INVALID_HANDLE;
  // Freeing a service context this way skips the explicit ROLLBACK that OCILogoff sends and
  // reports.
  delete h;
  return OCI_SUCCESS;
}

KVOCI_EXPORT sword OCILogon(OCIEnv *envhp, OCIError *errhp, OCISvcCtx **svchp, const OraText *username, ub4 uname_len,
                            const OraText *password, ub4 passwd_len, const OraText *dbname, ub4 dbname_len) {
  Env *env = as<Env>(envhp, OCI_HTYPE_ENV);
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!env || !err || !svchp) return OCI_INVALID_HANDLE;
  *svchp = nullptr;
  clear(err);
  // Lengths are explicit, so the texts need no terminator; a null pointer counts as an empty text
  // whatever its length.
  auto text = [](const OraText *p, ub4 n) {
    return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
  };
  const std::string db = text(dbname, dbname_len);
  Failure f;
  std::unique_ptr<Connection> conn;
  // The prefix is cut off before the rest is passed on: "pg:dbname=x" opens PostgreSQL with
  // "dbname=x". Any other text is taken as a SQLite path, and the user name and password are then
  // ignored.
  if (db.compare(0, 3, "pg:") == 0) {
    conn = open_postgres(db.substr(3), text(username, uname_len), text(password, passwd_len), &f);
  } else {
    conn = open_sqlite(db, &f);
  }
  if (!conn) return report(err, f);
  auto *svc = new (std::nothrow) SvcCtx(env);
  // The connection is still held by the local `conn` here, so this return destroys it.
  if (!svc) return report(err, kErrOutOfMemory, "out of memory");
  env->children.insert(svc);
  svc->conn = std::move(conn);
  *svchp = reinterpret_cast<OCISvcCtx *>(svc);
  return OCI_SUCCESS;
}

// Rolls back uncommitted work, then frees the service context even if the rollback failed; the
// status only tells the caller about that failure. Statement handles stay valid and can be
// executed on another service context.
KVOCI_EXPORT sword OCILogoff(OCISvcCtx *svchp, OCIError *errhp) {
  SvcCtx *svc = as<SvcCtx>(svchp, OCI_HTYPE_SVCCTX);
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!svc || !err) return OCI_INVALID_HANDLE;
  clear(err);
  sword status = OCI_SUCCESS;
  // Open results are closed first so that they do not stand in the way of the rollback. The set
  // itself stays untouched until the destructor unlinks the statements.
  for (Stmt *s : svc->users) s->query.reset();
  if (svc->conn->in_transaction() && !command(svc->conn.get(), "ROLLBACK", err)) status = OCI_ERROR;
  delete svc;
  return status;
}

// Records count from 1, and OCI_NO_DATA marks the end, so a caller can loop upwards until it
// appears. Reading does not clear them; the next call that clears this handle does.
KVOCI_EXPORT sword OCIErrorGet(dvoid *hndlp, ub4 recordno, OraText *, sb4 *errcodep, OraText *bufp, ub4 bufsiz,
                               ub4 type) {
  Records *r = records_of(hndlp);
  if (!r || r->type != type) return OCI_INVALID_HANDLE;
  if (recordno == 0 || recordno > r->records.size()) return OCI_NO_DATA;
  const ErrorRecord &rec = r->records[recordno - 1];
  if (errcodep) *errcodep = rec.code;
  if (bufp && bufsiz > 0) {
    std::string line = "KVOCI-";
    const std::string digits = std::to_string(rec.code < 0 ? -rec.code : rec.code);
    // Pads the number to five digits: 1008 gives "KVOCI-01008: not all variables bound" and a
    // newline. Longer numbers are written whole.
    line.append(digits.size() < 5 ? 5 - digits.size() : 0, '0')
        .append(digits)
        .append(": ")
        .append(rec.text)
        .append("\n");
    // One byte is kept for the terminator, so a buffer of 10 holds at most 9 characters of the
    // line; a longer line is cut without a change of status.
    const size_t n = line.size() < bufsiz - 1 ? line.size() : bufsiz - 1;
    std::memcpy(bufp, line.data(), n);
    bufp[n] = '\0';
  }
  return OCI_SUCCESS;
}

// Stores and scans the text without contacting a database, so errors in the SQL appear only at
// OCIStmtExecute. Earlier binds and defines are discarded, so they must be made again after each
// prepare.
KVOCI_EXPORT sword OCIStmtPrepare(OCIStmt *stmtp, OCIError *errhp, const OraText *stmt, ub4 stmt_len, ub4, ub4) {
  Stmt *s = as<Stmt>(stmtp, OCI_HTYPE_STMT);
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!s || !err) return OCI_INVALID_HANDLE;
  clear(err);
  s->close_result();
  s->binds.clear();
  s->defines.clear();
  s->sql.assign(stmt ? reinterpret_cast<const char *>(stmt) : "", stmt ? stmt_len : 0);
  s->placeholders = scan_placeholders(s->sql);
  s->prepared = true;
  return OCI_SUCCESS;
}

KVOCI_EXPORT sword OCIStmtExecute(OCISvcCtx *svchp, OCIStmt *stmtp, OCIError *errhp, ub4 iters, ub4 rowoff,
                                  const OCISnapshot *, OCISnapshot *, ub4 mode) {
  SvcCtx *svc = as<SvcCtx>(svchp, OCI_HTYPE_SVCCTX);
  Stmt *s = as<Stmt>(stmtp, OCI_HTYPE_STMT);
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!svc || !s || !err) return OCI_INVALID_HANDLE;
  clear(err);
  s->close_result();
  if (!s->prepared) return report(err, kErrNotExecuted, "statement not prepared");
  if ((mode & ~ub4{OCI_COMMIT_ON_SUCCESS}) != 0) return report(err, kErrBadMode, "execution mode not supported");
  Failure f;
  // The query is prepared anew at each execution, on the service context given now, which lets one
  // statement handle move between connections.
  s->query = svc->conn->prepare(s->sql, s->placeholders, &f);
  if (!s->query) return report(err, f);
  // Both directions of the link are set before running, so that a failure or a logoff can undo
  // them.
  s->source = svc;
  svc->users.insert(s);
  const sword status = execute_in_transaction(s, svc->conn.get(), iters, rowoff, mode, err);
  // A failed run has already dropped the query; this also resets the columns and row count and
  // takes the statement off the service context's list.
  if (!s->query) s->close_result();
  return status;
}

KVOCI_EXPORT sword OCIDefineByPos(OCIStmt *stmtp, OCIDefine **defnp, OCIError *errhp, ub4 position, dvoid *valuep,
                                  sb4 value_sz, ub2 dty, dvoid *indp, ub2 *rlenp, ub2 *rcodep, ub4) {
  Stmt *s = as<Stmt>(stmtp, OCI_HTYPE_STMT);
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!s || !err) return OCI_INVALID_HANDLE;
  clear(err);
  // Integers may have 1, 2, 4 or 8 bytes and floating-point numbers 4 or 8. A string output needs
  // at least one byte, for its terminator, while a bind may have size 0.
  const bool size_ok = (dty == SQLT_INT && (value_sz == 1 || value_sz == 2 || value_sz == 4 || value_sz == 8)) ||
                       (dty == SQLT_FLT && (value_sz == 4 || value_sz == 8)) || (dty == SQLT_STR && value_sz >= 1) ||
                       (dty == SQLT_CHR && value_sz >= 0);
  if (position == 0 || !valuep || !size_ok) return report(err, kErrBadType, "unsupported data type or size");
  auto d = std::make_unique<Define>();
  d->position = position;
  // Only the addresses are kept: the value, indicator, length and code arrays belong to the caller
  // and must stay valid through every fetch that writes them.
  d->value = static_cast<char *>(valuep);
  d->size = value_sz;
  d->dty = dty;
  d->ind = static_cast<sb2 *>(indp);
  d->len = rlenp;
  d->rcode = rcodep;
  if (defnp) *defnp = reinterpret_cast<OCIDefine *>(d.get());
  // A later definition of the same column replaces the earlier one.
  for (auto &old : s->defines)
    if (old->position == position) {
      // The earlier Define is freed here, so a pointer to it that the caller received through
      // `defnp` is dead.
      old = std::move(d);
      return OCI_SUCCESS;
    }
  s->defines.push_back(std::move(d));
  return OCI_SUCCESS;
}

KVOCI_EXPORT sword OCIBindByName(OCIStmt *stmtp, OCIBind **bindp, OCIError *errhp, const OraText *placeholder,
                                 sb4 placeh_len, dvoid *valuep, sb4 value_sz, ub2 dty, dvoid *indp, ub2 *alenp,
                                 ub2 *rcodep, ub4, ub4 *, ub4) {
  Stmt *s = as<Stmt>(stmtp, OCI_HTYPE_STMT);
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!s || !err) return OCI_INVALID_HANDLE;
  clear(err);
  const std::string name = placeholder && placeh_len > 0 ? std::string(reinterpret_cast<const char *>(placeholder),
                                                                       static_cast<size_t>(placeh_len))
                                                         : std::string();
  // The names come from OCIStmtPrepare, so a bind made before it, or for a name not in the text,
  // is refused.
  if (find_placeholder(s->placeholders.names, name) < 0)
    return report(err, kErrBadVariable, "illegal variable name/number");
  const bool size_ok = (dty == SQLT_INT && (value_sz == 1 || value_sz == 2 || value_sz == 4 || value_sz == 8)) ||
                       (dty == SQLT_FLT && (value_sz == 4 || value_sz == 8)) ||
                       ((dty == SQLT_STR || dty == SQLT_CHR) && value_sz >= 0);
  if (!size_ok) return report(err, kErrBadType, "unsupported data type or size");
  auto b = std::make_unique<Bind>();
  b->name = name;
  // The value is not read now but at execution, so the caller's memory must live until then and
  // may be changed between two executions.
  b->value = static_cast<char *>(valuep);
  b->size = value_sz;
  b->dty = dty;
  b->ind = static_cast<sb2 *>(indp);
  b->len = alenp;
  b->rcode = rcodep;
  if (bindp) *bindp = reinterpret_cast<OCIBind *>(b.get());
  for (auto &old : s->binds)
    if (find_placeholder(s->placeholders.names, old->name) == find_placeholder(s->placeholders.names, name)) {
      old = std::move(b);
      return OCI_SUCCESS;
    }
  s->binds.push_back(std::move(b));
  return OCI_SUCCESS;
}

KVOCI_EXPORT sword OCIStmtFetch2(OCIStmt *stmtp, OCIError *errhp, ub4 nrows, ub2 orientation, sb4, ub4) {
  Stmt *s = as<Stmt>(stmtp, OCI_HTYPE_STMT);
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!s || !err) return OCI_INVALID_HANDLE;
  clear(err);
  if (orientation != OCI_DEFAULT && orientation != OCI_FETCH_NEXT)
    return report(err, kErrBadMode, "fetch orientation not supported");
  // A statement without rows has zero columns and is refused like one that was never executed.
  if (!s->query || s->columns == 0) return report(err, kErrNotExecuted, "statement handle not executed");
  const sword status = fetch_rows(s, nrows, err);
  // A short fetch is still a delivery: asking for 10 rows with 3 left writes 3, returns
  // OCI_NO_DATA and leaves 3 in OCI_ATTR_ROWS_FETCHED. This status also replaces
  // OCI_SUCCESS_WITH_INFO, though the warning records remain.
  if (status != OCI_ERROR && s->rows < nrows) return OCI_NO_DATA;
  return status;
}

KVOCI_EXPORT sword OCIStmtGetBindInfo(OCIStmt *stmtp, OCIError *errhp, ub4 size, ub4 startloc, sb4 *found,
                                      OraText *bvnp[], ub1 bvnl[], OraText *invp[], ub1 inpl[], ub1 dupl[],
                                      OCIBind **hndl[]) {
  Stmt *s = as<Stmt>(stmtp, OCI_HTYPE_STMT);
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!s || !err) return OCI_INVALID_HANDLE;
  clear(err);
  const auto &names = s->placeholders.names;
  // The total number of names, not the number written below, so a caller with small arrays can see
  // that more remain and call again with a higher `startloc`.
  if (found) *found = static_cast<sb4>(names.size());
  if (names.empty()) return OCI_NO_DATA;
  // `startloc` counts from 1, and 0 is taken as 1. Starting at 3 with size 2 returns the third and
  // fourth names.
  const size_t first = startloc == 0 ? 0 : startloc - 1;
  for (size_t k = first, out = 0; k < names.size() && out < size; ++k, ++out) {
    const std::string &name = names[k];
    // Skips the leading ':' kept in names. The pointer leads into the statement's own storage, so
    // it lasts only until the next prepare or the freeing of the handle.
    if (bvnp) bvnp[out] = reinterpret_cast<OraText *>(const_cast<char *>(name.c_str() + 1));
    // The length array has one byte per name, so a longer name reports 255; its text is still
    // complete and terminated.
    if (bvnl) bvnl[out] = static_cast<ub1>(name.size() - 1 > 255 ? 255 : name.size() - 1);
    if (invp) invp[out] = nullptr;
    if (inpl) inpl[out] = 0;
    if (dupl) dupl[out] = 0;
    if (hndl) {
      OCIBind *bound = nullptr;
      for (const auto &b : s->binds)
        if (find_placeholder(names, b->name) == static_cast<int>(k)) bound = reinterpret_cast<OCIBind *>(b.get());
      *hndl[out] = bound;
    }
  }
  return OCI_SUCCESS;
}

KVOCI_EXPORT sword OCIParamGet(const dvoid *hndlp, ub4 htype, OCIError *errhp, dvoid **parmdpp, ub4 pos) {
  Stmt *s = as<Stmt>(hndlp, OCI_HTYPE_STMT);
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!s || htype != OCI_HTYPE_STMT || !err || !parmdpp) return OCI_INVALID_HANDLE;
  clear(err);
  *parmdpp = nullptr;
  if (!s->query || pos == 0 || static_cast<int>(pos) > s->columns)
    return report(err, kErrNoDescriptor, "no descriptor for this position");
  auto p = std::make_unique<ParamDesc>();
  // The type is copied into the descriptor, so reading it later does not need the query.
  p->data_type = static_cast<ub2>(s->query->column_type(static_cast<int>(pos) - 1));
  *parmdpp = p.get();
  // The statement owns the descriptor and frees it with the result, so the caller must not use it
  // after the next prepare or execute.
  s->params.push_back(std::move(p));
  return OCI_SUCCESS;
}

KVOCI_EXPORT sword OCITransCommit(OCISvcCtx *svchp, OCIError *errhp, ub4) {
  SvcCtx *svc = as<SvcCtx>(svchp, OCI_HTYPE_SVCCTX);
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!svc || !err) return OCI_INVALID_HANDLE;
  clear(err);
  // With no transaction open there is nothing to commit, and that counts as success.
  if (!svc->conn->in_transaction()) return OCI_SUCCESS;
  return command(svc->conn.get(), "COMMIT", err) ? OCI_SUCCESS : OCI_ERROR;
}

KVOCI_EXPORT sword OCITransRollback(dvoid *svchp, OCIError *errhp, ub4) {
  SvcCtx *svc = as<SvcCtx>(svchp, OCI_HTYPE_SVCCTX);
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!svc || !err) return OCI_INVALID_HANDLE;
  clear(err);
  if (!svc->conn->in_transaction()) return OCI_SUCCESS;
  // These statements must be executed again before they can fetch; their binds and defines remain.
  for (Stmt *s : svc->users) s->query.reset();  // open reads would hold the rollback back
  return command(svc->conn.get(), "ROLLBACK", err) ? OCI_SUCCESS : OCI_ERROR;
}

KVOCI_EXPORT sword OCIAttrGet(const dvoid *trgthndlp, ub4 trghndltyp, dvoid *attributep, ub4 *sizep, ub4 attrtype,
                              OCIError *errhp) {
  // Unlike in the other calls, a missing error handle is accepted here: the attribute is still
  // returned, and a failure is just not recorded.
  Records *err = as<Records>(errhp, OCI_HTYPE_ERROR);
  if (!attributep) return OCI_INVALID_HANDLE;
  clear(err);
  if (trghndltyp == OCI_HTYPE_STMT && (attrtype == OCI_ATTR_ROWS_FETCHED || attrtype == OCI_ATTR_PARAM_COUNT)) {
    Stmt *s = as<Stmt>(trgthndlp, OCI_HTYPE_STMT);
    if (!s) return OCI_INVALID_HANDLE;
    // Before any execution both values are those of a closed result; after OCIStmtFetch2 the row
    // count covers that fetch alone, not a running total.
    const ub4 value = attrtype == OCI_ATTR_ROWS_FETCHED ? s->rows : static_cast<ub4>(s->columns);
    // Writes exactly four bytes, and the data type below two, so the caller's variable must have
    // that width; copying bytes asks nothing of its alignment.
    std::memcpy(attributep, &value, sizeof value);
    if (sizep) *sizep = sizeof value;
    return OCI_SUCCESS;
  }
  if (trghndltyp == OCI_DTYPE_PARAM && attrtype == OCI_ATTR_DATA_TYPE) {
    ParamDesc *p = as<ParamDesc>(trgthndlp, OCI_DTYPE_PARAM);
    if (!p) return OCI_INVALID_HANDLE;
    std::memcpy(attributep, &p->data_type, sizeof p->data_type);
    if (sizep) *sizep = sizeof p->data_type;
    return OCI_SUCCESS;
  }
  return report(err, kErrBadAttr, "illegal attribute type");
}
