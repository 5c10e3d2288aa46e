// The client's view of a database: a connection runs statements with parameters and
// hands back rows of values. One implementation over SQLite files, one over PostgreSQL.
#ifndef KVOCI_OCIBACK_H
#define KVOCI_OCIBACK_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvoci_client {

struct Placeholders;

struct Value {
  enum Kind { Null, Int, Real, Text };
  Kind kind = Null;
  int64_t i = 0;
  double r = 0;
  std::string text;
};

// The error number of a statement of only blanks and comments.
constexpr int kErrEmptyStatement = 900;

// Why a call failed: the number and text of the error record it leaves.
struct Failure {
  int code = 0;
  std::string text;
};

// One prepared statement of a connection.
class Query {
 public:
  virtual ~Query() = default;
  // Whether running it may change the database (a transaction is opened for it first).
  virtual bool changes_data() const = 0;
  // Runs it with the values of its parameters (in the order of first appearance); a
  // query then stands on its first row, if any.
  virtual bool run(const std::vector<Value> &params, Failure *f) = 0;
  // Columns of the result (0: a statement without rows).
  virtual int columns() const = 0;
  // SQLT_INT, SQLT_NUM or SQLT_CHR for column k (0 first).
  virtual int column_type(int k) const = 0;
  virtual bool has_row() const = 0;
  virtual Value column(int k) const = 0;
  // Moves to the next row.
  virtual bool next(Failure *f) = 0;
  // Rows changed by the last run of a statement without rows.
  virtual int64_t changed() const = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The statement with its placeholders (found in the text by scan_placeholders).
  virtual std::unique_ptr<Query> prepare(std::string_view sql, const Placeholders &placeholders, Failure *f) = 0;
  // A statement of the client's own (BEGIN, COMMIT, SAVEPOINT ...).
  virtual bool command(const char *sql, Failure *f) = 0;
  virtual bool in_transaction() const = 0;
};

std::unique_ptr<Connection> open_sqlite(const std::string &path, Failure *f);
std::unique_ptr<Connection> open_postgres(const std::string &conninfo, const std::string &user,
                                          const std::string &password, Failure *f);

// Parameters of a statement: ':' followed by letters, digits or '_' outside literals,
// quoted names, comments and dollar quotes, never in "::".
struct Placeholders {
  std::vector<std::string> names;  // ":name", distinct (compared ignoring ASCII case), in order
  std::string numbered;            // the text with each one written "$k" (k its position in names)
};
Placeholders scan_placeholders(std::string_view sql);

// The position in names of a placeholder given with or without its ':', or -1.
int find_placeholder(const std::vector<std::string> &names, std::string_view name);

}  // namespace kvoci_client

#endif
