// The SQLite side of the client: a database file opened read-write (created when
// missing), without attached databases, waiting a while for a lock held elsewhere.
#include <sqlite3.h>

#include <cstring>

#include "kvociclient.h"
#include "ociback.h"

namespace kvoci_client {

namespace {

// Opens an SQLite database file and runs statements on it behind the Connection and Query
// interfaces. open_sqlite yields a connection that owns the database handle, and its prepare
// yields queries that each own one compiled statement. run binds the values and takes the first
// step, so the first row is already there when it returns; next moves on from it. Failures come
// back as false or null, with a code and a text put in the caller's Failure.
constexpr int kBusyTimeoutMs = 5000;

// Call it right after the failing call: SQLite keeps one error per connection, and the next call
// on the handle may replace it.
void fail_with(sqlite3 *db, Failure *f) {
  f->code = sqlite3_extended_errcode(db);
  f->text = sqlite3_errmsg(db);
}

// The column's type from its declaration (SQLite's affinity rules), else from the value
// of the current row.
int declared_type(const char *decl) {
  if (!decl) return 0;
  std::string upper(decl);
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // INT is looked for first, so FLOATING POINT counts as an integer type because of its last word.
  if (upper.find("INT") != std::string::npos) return SQLT_INT;
  if (upper.find("CHAR") != std::string::npos || upper.find("CLOB") != std::string::npos ||
      upper.find("TEXT") != std::string::npos || upper.find("BLOB") != std::string::npos)
    return SQLT_CHR;
  if (upper.find("REAL") != std::string::npos || upper.find("FLOA") != std::string::npos ||
      upper.find("DOUB") != std::string::npos || upper.find("NUM") != std::string::npos ||
      upper.find("DEC") != std::string::npos)
    return SQLT_NUM;
  return upper.empty() ? 0 : SQLT_CHR;
}

class SqliteQuery : public Query {
 public:
  SqliteQuery(sqlite3 *db, sqlite3_stmt *stmt, std::vector<int> indexes) : db_(db), stmt_(stmt), indexes_(indexes) {}
  ~SqliteQuery() override { sqlite3_finalize(stmt_); }

  bool changes_data() const override { return !sqlite3_stmt_readonly(stmt_); }

  bool run(const std::vector<Value> &params, Failure *f) override {
    // SQLite refuses to bind to a statement that has been stepped and not reset, and a reset keeps
    // the old values. Clearing them leaves NULL in parameters that params does not reach.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // An index of 0 marks a placeholder name the compiled statement does not have; its value is
    // skipped.
    for (size_t k = 0; k < params.size() && k < indexes_.size(); ++k)
      if (indexes_[k] > 0 && bind(indexes_[k], params[k]) != SQLITE_OK) {
        fail_with(db_, f);
        return false;
      }
    changed_ = 0;
    if (!step(f)) return false;
    if (sqlite3_column_count(stmt_) == 0) changed_ = sqlite3_changes64(db_);
    return true;
  }

  int columns() const override { return sqlite3_column_count(stmt_); }

  int column_type(int k) const override {
    // The declaration wins over the stored value: a column declared INT stays SQLT_INT even when
    // the row holds text, which column() returns as Text.
    if (const int t = declared_type(sqlite3_column_decltype(stmt_, k))) return t;
    if (!has_row_) return SQLT_CHR;
    switch (sqlite3_column_type(stmt_, k)) {
      case SQLITE_INTEGER:
        return SQLT_INT;
      case SQLITE_FLOAT:
        return SQLT_NUM;
      default:
        return SQLT_CHR;
    }
  }

  bool has_row() const override { return has_row_; }

  Value column(int k) const override {
    Value v;
    switch (sqlite3_column_type(stmt_, k)) {
      case SQLITE_NULL:
        break;
      case SQLITE_INTEGER:
        v.kind = Value::Int;
        v.i = sqlite3_column_int64(stmt_, k);
        break;
      case SQLITE_FLOAT:
        v.kind = Value::Real;
        v.r = sqlite3_column_double(stmt_, k);
        break;
      default: {
        v.kind = Value::Text;
        const auto *bytes = static_cast<const char *>(sqlite3_column_blob(stmt_, k));
        // An empty blob comes back as a null pointer, hence the fallback; the explicit length
        // keeps embedded zero bytes.
        v.text.assign(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, k)));
      }
    }
    return v;
  }

  // After the last row or an error it does not step again, because a further sqlite3_step would
  // start the statement over.
  bool next(Failure *f) override { return has_row_ ? step(f) : true; }

  int64_t changed() const override { return changed_; }

 private:
  int bind(int index, const Value &v) {
    switch (v.kind) {
      case Value::Int:
        return sqlite3_bind_int64(stmt_, index, v.i);
      case Value::Real:
        return sqlite3_bind_double(stmt_, index, v.r);
      case Value::Text:
        // SQLITE_TRANSIENT makes SQLite copy the text: later steps happen after run has returned,
        // when params may be gone.
        return sqlite3_bind_text64(stmt_, index, v.text.data(), v.text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      default:
        return sqlite3_bind_null(stmt_, index);
    }
  }

  bool step(Failure *f) {
    const int rc = sqlite3_step(stmt_);
    has_row_ = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
    fail_with(db_, f);
    sqlite3_reset(stmt_);
    return false;
  }

  sqlite3 *db_;
  sqlite3_stmt *stmt_;
  std::vector<int> indexes_;
  bool has_row_ = false;
  int64_t changed_ = 0;
};

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(sqlite3 *db) : db_(db) {}
  ~SqliteConnection() override {
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // Queries not yet destroyed keep the closed handle alive until their statements are finalized.
    sqlite3_close_v2(db_);
  }

  std::unique_ptr<Query> prepare(std::string_view sql, const Placeholders &placeholders, Failure *f) override {
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
      fail_with(db_, f);
      return nullptr;
    }
    if (!stmt) {  // only blanks or comments
      f->code = kErrEmptyStatement;
      f->text = "empty statement";
      return nullptr;
    }
    std::vector<int> indexes;
    for (const std::string &name : placeholders.names)
      indexes.push_back(sqlite3_bind_parameter_index(stmt, name.c_str()));
    return std::make_unique<SqliteQuery>(db_, stmt, std::move(indexes));
  }

  bool command(const char *sql, Failure *f) override {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    fail_with(db_, f);
    return false;
  }

  bool in_transaction() const override { return !sqlite3_get_autocommit(db_); }

 private:
  sqlite3 *db_;
};

}  // namespace

std::unique_ptr<Connection> open_sqlite(const std::string &path, Failure *f) {
  sqlite3 *db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite leaves db null when it has no memory for the handle, and then only rc tells the
    // error. Otherwise a failed open still leaves a handle, which must be closed after its text is
    // copied.
    f->code = db ? sqlite3_extended_errcode(db) : rc;
    f->text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Statements reach this file only: the caller's path rules hold for what it opens.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  return std::make_unique<SqliteConnection>(db);
}

}  // namespace kvoci_client
