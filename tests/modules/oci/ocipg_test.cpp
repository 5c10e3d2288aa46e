// The client library over a PostgreSQL server: placeholders renumbered for the server,
// array binds, fetching in batches, column types, and statement-level undo inside a
// transaction. Runs where PGHOST names a server (the db entry starts a throwaway one);
// skipped elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kvociclient.h"

namespace {

class OciPgTest : public ::testing::Test {
 protected:
  OCIEnv *env = nullptr;
  OCIError *err = nullptr;
  OCISvcCtx *svc = nullptr;

  void SetUp() override {
    if (!std::getenv("PGHOST")) GTEST_SKIP() << "no PostgreSQL server (PGHOST)";
    ASSERT_EQ(OCIEnvNlsCreate(&env, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 0, nullptr, OCI_UTF8_CSID,
                              OCI_UTF8_CSID),
              OCI_SUCCESS);
    ASSERT_EQ(OCIHandleAlloc(env, reinterpret_cast<void **>(&err), OCI_HTYPE_ERROR, 0, nullptr), OCI_SUCCESS);
    svc = logon();
    ASSERT_NE(svc, nullptr) << lasterror();
    exec(svc, "drop table if exists pgt");
  }
  void TearDown() override {
    if (env) OCIHandleFree(env, OCI_HTYPE_ENV);
  }

  OCISvcCtx *logon() {
    OCISvcCtx *s = nullptr;
    OCILogon(env, err, &s, reinterpret_cast<const OraText *>("u"), 1, nullptr, 0,
             reinterpret_cast<const OraText *>("pg:"), 3);
    return s;
  }
  OCIStmt *prepare(const char *sql) {
    OCIStmt *st = nullptr;
    EXPECT_EQ(OCIHandleAlloc(env, reinterpret_cast<void **>(&st), OCI_HTYPE_STMT, 0, nullptr), OCI_SUCCESS);
    EXPECT_EQ(OCIStmtPrepare(st, err, reinterpret_cast<const OraText *>(sql), static_cast<ub4>(std::strlen(sql)),
                             OCI_NTV_SYNTAX, OCI_DEFAULT),
              OCI_SUCCESS);
    return st;
  }
  sword exec(OCISvcCtx *on, const char *sql, ub4 mode = OCI_COMMIT_ON_SUCCESS) {
    OCIStmt *st = prepare(sql);
    const sword status = OCIStmtExecute(on, st, err, 1, 0, nullptr, nullptr, mode);
    OCIHandleFree(st, OCI_HTYPE_STMT);
    return status;
  }
  int readint(OCISvcCtx *on, const char *sql) {
    OCIStmt *st = prepare(sql);
    int value = -999;
    EXPECT_EQ(OCIDefineByPos(st, nullptr, err, 1, &value, 4, SQLT_INT, nullptr, nullptr, nullptr, 0), OCI_SUCCESS);
    EXPECT_EQ(OCIStmtExecute(on, st, err, 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS) << lasterror();
    OCIHandleFree(st, OCI_HTYPE_STMT);
    return value;
  }
  std::string lasterror() {
    OraText buf[512];
    if (OCIErrorGet(err, 1, nullptr, nullptr, buf, sizeof buf, OCI_HTYPE_ERROR) != OCI_SUCCESS) return "";
    return reinterpret_cast<char *>(buf);
  }
  ub4 rows(OCIStmt *st) {
    ub4 n = 0;
    EXPECT_EQ(OCIAttrGet(st, OCI_HTYPE_STMT, &n, nullptr, OCI_ATTR_ROWS_FETCHED, err), OCI_SUCCESS);
    return n;
  }
};

TEST_F(OciPgTest, NamedPlaceholdersBindArrays) {
  ASSERT_EQ(exec(svc, "create table pgt(i integer, r double precision, s text)"), OCI_SUCCESS) << lasterror();
  // ":10" comes first: it is the server's $1.
  OCIStmt *ins = prepare("insert into pgt(s, i, r) values(:10 || '::' || ':x', :2::integer, :10::text::float8)");
  char texts[3][8] = {"1.5", "2.5", "3.5"};
  int ints[3] = {1, 2, 3};
  sb2 nulls[3] = {0, -1, 0};
  ASSERT_EQ(OCIBindByName(ins, nullptr, err, reinterpret_cast<const OraText *>(":10"), 3, texts, 8, SQLT_STR, nullptr,
                          nullptr, nullptr, 0, nullptr, 0),
            OCI_SUCCESS);
  ASSERT_EQ(OCIBindByName(ins, nullptr, err, reinterpret_cast<const OraText *>(":2"), 2, ints, 4, SQLT_INT, nulls,
                          nullptr, nullptr, 0, nullptr, 0),
            OCI_SUCCESS);
  sb4 found = 0;
  EXPECT_EQ(OCIStmtGetBindInfo(ins, err, 4, 1, &found, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            OCI_SUCCESS);
  EXPECT_EQ(found, 2);
  ASSERT_EQ(OCIStmtExecute(svc, ins, err, 3, 0, nullptr, nullptr, OCI_COMMIT_ON_SUCCESS), OCI_SUCCESS) << lasterror();
  EXPECT_EQ(rows(ins), 3u);

  OCIStmt *sel = prepare("select i, r, s from pgt where r > :1 order by r");
  double low = 0;
  ASSERT_EQ(OCIBindByName(sel, nullptr, err, reinterpret_cast<const OraText *>(":1"), 2, &low, 8, SQLT_FLT, nullptr,
                          nullptr, nullptr, 0, nullptr, 0),
            OCI_SUCCESS);
  int gi[2] = {};
  sb2 gind[2] = {};
  double gr[2] = {};
  char gs[2][16] = {};
  ASSERT_EQ(OCIDefineByPos(sel, nullptr, err, 1, gi, 4, SQLT_INT, gind, nullptr, nullptr, 0), OCI_SUCCESS);
  ASSERT_EQ(OCIDefineByPos(sel, nullptr, err, 2, gr, 8, SQLT_FLT, nullptr, nullptr, nullptr, 0), OCI_SUCCESS);
  ASSERT_EQ(OCIDefineByPos(sel, nullptr, err, 3, gs, 16, SQLT_STR, nullptr, nullptr, nullptr, 0), OCI_SUCCESS);
  ASSERT_EQ(OCIStmtExecute(svc, sel, err, 2, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS) << lasterror();
  EXPECT_EQ(rows(sel), 2u);
  EXPECT_EQ(gi[0], 1);
  EXPECT_EQ(gind[1], -1);
  EXPECT_EQ(gr[1], 2.5);
  EXPECT_STREQ(gs[0], "1.5:::x");
  EXPECT_EQ(OCIStmtFetch2(sel, err, 2, OCI_FETCH_NEXT, 0, OCI_DEFAULT), OCI_NO_DATA);
  EXPECT_EQ(rows(sel), 1u);
  EXPECT_EQ(gi[0], 3);
  const ub2 expected[] = {SQLT_INT, SQLT_NUM, SQLT_CHR};
  for (ub4 pos = 1; pos <= 3; ++pos) {
    void *param = nullptr;
    ASSERT_EQ(OCIParamGet(sel, OCI_HTYPE_STMT, err, &param, pos), OCI_SUCCESS);
    ub2 type = 0;
    ASSERT_EQ(OCIAttrGet(param, OCI_DTYPE_PARAM, &type, nullptr, OCI_ATTR_DATA_TYPE, err), OCI_SUCCESS);
    EXPECT_EQ(type, expected[pos - 1]) << pos;
  }
}

TEST_F(OciPgTest, FailedStatementUndoesOnlyItself) {
  ASSERT_EQ(exec(svc, "create table pgt(i integer primary key)"), OCI_SUCCESS) << lasterror();
  ASSERT_EQ(exec(svc, "insert into pgt values(1)", OCI_DEFAULT), OCI_SUCCESS);
  EXPECT_EQ(exec(svc, "insert into pgt values(1)", OCI_DEFAULT), OCI_ERROR);
  EXPECT_NE(lasterror().find("duplicate key"), std::string::npos) << lasterror();
  EXPECT_EQ(exec(svc, "select nonsense", OCI_DEFAULT), OCI_ERROR);
  // The transaction goes on: the first insert commits.
  ASSERT_EQ(exec(svc, "insert into pgt values(2)", OCI_DEFAULT), OCI_SUCCESS) << lasterror();
  OCISvcCtx *other = logon();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(readint(other, "select count(*) from pgt"), 0);
  EXPECT_EQ(OCITransCommit(svc, err, OCI_DEFAULT), OCI_SUCCESS) << lasterror();
  EXPECT_EQ(readint(other, "select count(*) from pgt"), 2);
  // Logging off rolls back what is open.
  ASSERT_EQ(exec(svc, "insert into pgt values(3)", OCI_DEFAULT), OCI_SUCCESS);
  EXPECT_EQ(OCILogoff(svc, err), OCI_SUCCESS);
  EXPECT_EQ(readint(other, "select count(*) from pgt"), 2);
  exec(other, "drop table pgt");
}

}  // namespace
