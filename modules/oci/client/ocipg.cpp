// The PostgreSQL side of the client: libpq with the logon's user and password beside a
// connection string, parameters sent as text for the server to type, results read as text.
#include <libpq-fe.h>

#include <charconv>
#include <cstring>

#include "kvociclient.h"
#include "ociback.h"

namespace kvoci_client {

namespace {

// Error records of server errors; the server's SQLSTATE stays in its text.
constexpr int kServerError = 1;
// Recorded for a string that does not parse as well as for a logon that fails.
constexpr int kConnectError = 12154;

// Type numbers from PostgreSQL's pg_type catalog, compared with what PQftype returns.
constexpr unsigned kOidBool = 16, kOidInt8 = 20, kOidInt2 = 21, kOidInt4 = 23, kOidFloat4 = 700, kOidFloat8 = 701,
                   kOidNumeric = 1700;

// The text of a failed result or connection, first line only ("ERROR:  " dropped).
std::string first_line(const char *message) {
  std::string s = message ? message : "";
  const size_t eol = s.find('\n');
  if (eol != std::string::npos) s.resize(eol);
  return s;
}

// Copies the text into the failure, so it must run before the result is cleared. The connection's
// message serves when there is no result or it has no primary message.
void fail_with(PGresult *res, PGconn *conn, Failure *f) {
  f->code = kServerError;
  const char *primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  f->text = primary ? primary : first_line(PQerrorMessage(conn));
}

// Whether a statement may change data: all but plain reads (judged by the first word).
bool reads_only(std::string_view sql) {
  // Leading spaces and parentheses are passed over, so "(select 1)" yields SELECT. Any other first
  // word, WITH included, or none at all, counts as changing data.
  size_t k = 0;
  while (k < sql.size() && (std::isspace(static_cast<unsigned char>(sql[k])) || sql[k] == '(')) ++k;
  size_t end = k;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word(sql.substr(k, end - k));
  for (char &c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "SELECT" || word == "SHOW" || word == "VALUES" || word == "TABLE" || word == "EXPLAIN";
}

// Holds one complete result in memory and a row index into it. The query owns the result but only
// borrows the connection, which PgConnection closes, so run needs that connection still open.
class PgQuery : public Query {
 public:
  PgQuery(PGconn *conn, std::string sql, size_t nparams) : conn_(conn), sql_(std::move(sql)), nparams_(nparams) {}
  ~PgQuery() override { PQclear(res_); }

  bool changes_data() const override { return !reads_only(sql_); }

  bool run(const std::vector<Value> &params, Failure *f) override {
    // Running again drops the earlier result and goes back to the first row; PQclear accepts null
    // on the first run.
    PQclear(res_);
    res_ = nullptr;
    row_ = 0;
    // Sized once and never grown, because values keeps pointers into these strings until the call
    // returns. Entries left at nullptr, including parameters the caller did not supply, are sent
    // as SQL NULL.
    std::vector<std::string> texts(nparams_);
    std::vector<const char *> values(nparams_, nullptr);
    for (size_t k = 0; k < nparams_ && k < params.size(); ++k) values[k] = as_text(params[k], &texts[k]);
    // The null type array lets the server infer parameter types, and the last 0 asks for results
    // as text, which column relies on.
    res_ = PQexecParams(conn_, sql_.c_str(), static_cast<int>(nparams_), nullptr, values.data(), nullptr, nullptr, 0);
    const ExecStatusType st = PQresultStatus(res_);
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) return true;
    if (st == PGRES_EMPTY_QUERY) {
      f->code = kErrEmptyStatement;
      f->text = "empty statement";
    } else {
      fail_with(res_, conn_, f);
    }
    // With the result gone, columns returns 0 and has_row returns false after a failure.
    PQclear(res_);
    res_ = nullptr;
    return false;
  }

  int columns() const override { return res_ ? PQnfields(res_) : 0; }

  int column_type(int k) const override {
    switch (PQftype(res_, k)) {
      case kOidInt2:
      case kOidInt4:
      case kOidInt8:
      // Booleans are described as integers because column delivers them as 1 or 0.
      case kOidBool:
        return SQLT_INT;
      case kOidFloat4:
      case kOidFloat8:
      case kOidNumeric:
        return SQLT_NUM;
      default:
        return SQLT_CHR;
    }
  }

  bool has_row() const override { return res_ && row_ < PQntuples(res_); }

  // Needs a current row, so has_row must be true first. Numerics and floats stay text, which keeps
  // the server's digits; the value's kind then differs from the SQLT_NUM that column_type reports.
  Value column(int k) const override {
    Value v;
    // A fresh Value is null, so it is returned as it is. The test is needed because PQgetvalue
    // gives an empty string for a null.
    if (PQgetisnull(res_, row_, k)) return v;
    const char *text = PQgetvalue(res_, row_, k);
    const size_t length = static_cast<size_t>(PQgetlength(res_, row_, k));
    const unsigned type = PQftype(res_, k);
    if (type == kOidBool) {
      v.kind = Value::Int;
      v.i = text[0] == 't' ? 1 : 0;
      return v;
    }
    if (type == kOidInt2 || type == kOidInt4 || type == kOidInt8) {
      if (std::from_chars(text, text + length, v.i).ec == std::errc()) {
        v.kind = Value::Int;
        return v;
      }
    }
    v.kind = Value::Text;
    v.text.assign(text, length);
    return v;
  }

  // The rows are already in memory, so advancing cannot fail. The index stops at the row count,
  // and further calls leave it there.
  bool next(Failure *) override {
    if (has_row()) ++row_;
    return true;
  }

  int64_t changed() const override {
    // A result with columns reports 0 here, as does a query that has not run.
    if (!res_ || PQnfields(res_) > 0) return 0;
    const char *count = PQcmdTuples(res_);
    int64_t n = 0;
    // PQcmdTuples gives an empty string for commands without a count; from_chars then leaves n at
    // 0.
    std::from_chars(count, count + std::strlen(count), n);
    return n;
  }

 private:
  // The pointer returned belongs to out, which must outlive its use and stay unchanged. A null
  // value gives nullptr, which libpq sends as SQL NULL.
  static const char *as_text(const Value &v, std::string *out) {
    char buf[32];
    switch (v.kind) {
      case Value::Int:
        *out = std::string(buf, std::to_chars(buf, buf + sizeof buf, v.i).ptr);
        return out->c_str();
      case Value::Real:
        *out = std::string(buf, std::to_chars(buf, buf + sizeof buf, v.r).ptr);
        return out->c_str();
      case Value::Text:
        *out = v.text;
        return out->c_str();
      default:
        return nullptr;
    }
  }

  PGconn *conn_;
  std::string sql_;
  size_t nparams_;
  PGresult *res_ = nullptr;
  int row_ = 0;
};

// Owns the libpq connection and lends it to each PgQuery it prepares.
class PgConnection : public Connection {
 public:
  explicit PgConnection(PGconn *conn) : conn_(conn) {}
  ~PgConnection() override { PQfinish(conn_); }  // the server rolls back what is open

  // The server numbers parameters: the text goes with ":name" written "$k".
  std::unique_ptr<Query> prepare(std::string_view, const Placeholders &placeholders, Failure *) override {
    // A repeated name shares one number, so ":a + :b + :a" becomes "$1 + $2 + $1" with two
    // parameters.
    return std::make_unique<PgQuery>(conn_, placeholders.numbered, placeholders.names.size());
  }

  bool command(const char *sql, Failure *f) override {
    PGresult *res = PQexec(conn_, sql);
    // Only a command without rows counts as success. The failure is read before PQclear frees the
    // result it comes from.
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) fail_with(res, conn_, f);
    PQclear(res);
    return ok;
  }

  bool in_transaction() const override {
    const PGTransactionStatusType st = PQtransactionStatus(conn_);
    // A transaction that has failed is still open until it is rolled back, so it counts too.
    return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
  }

 private:
  PGconn *conn_;
};

// Replaces every occurrence of `secret` in `text`.
void blank_out(std::string *text, const std::string &secret) {
  // An empty string is found at every position, so the loop below would never end.
  if (secret.empty()) return;
  for (size_t at = text->find(secret); at != std::string::npos; at = text->find(secret, at))
    text->replace(at, secret.size(), "***");
}

// A password given inside the connection string.
std::string password_in(const std::string &conninfo) {
  std::string found;
  // Gives an empty string when the text does not parse. The option array ends with a null keyword
  // and is freed only after the value has been copied.
  PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), nullptr);
  if (!options) return found;
  for (PQconninfoOption *o = options; o->keyword; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val) found = o->val;
  PQconninfoFree(options);
  return found;
}

}  // namespace

std::unique_ptr<Connection> open_postgres(const std::string &conninfo, const std::string &user,
                                          const std::string &password, Failure *f) {
  // Set before any step can fail, so each early return needs to fill in only the text.
  f->code = kConnectError;
  char *parse_error = nullptr;
  PQconninfoOption *parsed = PQconninfoParse(conninfo.c_str(), &parse_error);
  PQfreemem(parse_error);  // it may quote the string, which can hold a password
  if (!parsed) {
    f->text = "invalid PostgreSQL connection string";
    return nullptr;
  }
  PQconninfoFree(parsed);
  // The string comes first; the logon's user and password, when given, are added after it.
  const char *keywords[4] = {"dbname", nullptr, nullptr, nullptr};
  // With the final argument 1, libpq expands a connection string given as dbname, and later
  // entries override its settings. Four slots hold the string, user, password and the closing
  // null.
  const char *values[4] = {conninfo.c_str(), nullptr, nullptr, nullptr};
  int n = 1;
  if (!user.empty()) {
    keywords[n] = "user";
    values[n++] = user.c_str();
  }
  if (!password.empty()) {
    keywords[n] = "password";
    values[n++] = password.c_str();
  }
  // libpq returns an object even when the logon fails, so the status must be checked; null means
  // it could not allocate one.
  PGconn *conn = PQconnectdbParams(keywords, values, 1);
  if (conn && PQstatus(conn) == CONNECTION_OK) {
    // Texts are exchanged as UTF-8 whatever encoding the database uses.
    PQsetClientEncoding(conn, "UTF8");
    return std::make_unique<PgConnection>(conn);
  }
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The message is cleaned of the logon's password and of one inside the string before it reaches
  // the caller.
  blank_out(&text, password);
  blank_out(&text, password_in(conninfo));
  f->text = text;
  // The message was copied above, so the connection can go; PQfinish accepts null.
  PQfinish(conn);
  return nullptr;
}

}  // namespace kvoci_client
