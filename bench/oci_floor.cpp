// The floor of bench/oci_compare.sh: the same rows (i, value) inserted through the SQLite
// C API with one prepared statement in one transaction, then read back into a vector.
// Usage: oci_floor FILE N; prints the number of rows read and whether they match.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const int n = std::atoi(argv[2]);
  sqlite3 *db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "create table t(i integer, v double precision)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt *ins = nullptr;
  sqlite3_prepare_v2(db, "insert into t values(?1, ?2)", -1, &ins, nullptr);
  for (int i = 1; i <= n; ++i) {
    sqlite3_bind_int(ins, 1, i);
    sqlite3_bind_double(ins, 2, i / 7.0);
    if (sqlite3_step(ins) != SQLITE_DONE) return 1;
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  std::vector<double> back(static_cast<size_t>(n) + 1);
  sqlite3_stmt *sel = nullptr;
  sqlite3_prepare_v2(db, "select i, v from t", -1, &sel, nullptr);
  int rows = 0;
  bool same = true;
  while (sqlite3_step(sel) == SQLITE_ROW) {
    const int i = sqlite3_column_int(sel, 0);
    if (i < 1 || i > n) return 1;
    back[static_cast<size_t>(i)] = sqlite3_column_double(sel, 1);
    same = same && back[static_cast<size_t>(i)] == i / 7.0;
    ++rows;
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
  std::printf("%d %s\n", rows, same ? "true" : "false");
  return 0;
}
