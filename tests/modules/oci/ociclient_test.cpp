// The client library over SQLite files: placeholders, binding and fetching with their
// conversions, attributes, transactions, error records, and handle checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kvociclient.h"
#include "ociback.h"

namespace {

using kvoci_client::scan_placeholders;

TEST(OciPlaceholders, FoundOnlyInCode) {
  struct Case {
    const char *sql;
    const char *numbered;
    size_t count;
  } cases[] = {
      {"select :1, :2 from t", "select $1, $2 from t", 2},
      {"insert into t values(:10, :2, :10)", "insert into t values($1, $2, $1)", 2},
      {"select :Name, :name", "select $1, $1", 1},
      {"select ':1', \":2\", x::int from t", "select ':1', \":2\", x::int from t", 0},
      {"select 'it''s :a' || :b", "select 'it''s :a' || $1", 1},
      {"select E'\\' :x' , :y", "select E'\\' :x' , $1", 1},
      {"select 1 -- :c\n, :d", "select 1 -- :c\n, $1", 1},
      {"select /* :a /* :b */ :c */ :d", "select /* :a /* :b */ :c */ $1", 1},
      {"select $$ :a $$, $t$ :b $t$, :c", "select $$ :a $$, $t$ :b $t$, $1", 1},
      {"select $1, a$b, :x", "select $1, a$b, $1", 1},
      {"select 'unclosed :a", "select 'unclosed :a", 0},
      {"select :", "select :", 0},
  };
  for (const Case &c : cases) {
    const auto p = scan_placeholders(c.sql);
    EXPECT_EQ(p.numbered, c.numbered) << c.sql;
    EXPECT_EQ(p.names.size(), c.count) << c.sql;
  }
}

class OciClientTest : public ::testing::Test {
 protected:
  OCIEnv *env = nullptr;
  OCIError *err = nullptr;
  OCISvcCtx *svc = nullptr;
  std::string dir, db;

  void SetUp() override {
    char tmpl[] = "/tmp/kvoci_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    db = dir + "/test.db";
    void *usermem = nullptr;
    ASSERT_EQ(OCIEnvNlsCreate(&env, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 128, &usermem, OCI_UTF8_CSID,
                              OCI_UTF8_CSID),
              OCI_SUCCESS);
    ASSERT_NE(usermem, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(usermem)[127], 0);
    ASSERT_EQ(OCIHandleAlloc(env, reinterpret_cast<void **>(&err), OCI_HTYPE_ERROR, 0, nullptr), OCI_SUCCESS);
    svc = logon(db);
    ASSERT_NE(svc, nullptr);
  }
  void TearDown() override {
    // Freeing the environment frees every handle it still holds.
    OCIHandleFree(env, OCI_HTYPE_ENV);
    std::system(("rm -rf " + dir).c_str());
  }

  OCISvcCtx *logon(const std::string &database, const std::string &password = "") {
    OCISvcCtx *s = nullptr;
    OCILogon(env, err, &s, reinterpret_cast<const OraText *>("u"), 1,
             reinterpret_cast<const OraText *>(password.data()), static_cast<ub4>(password.size()),
             reinterpret_cast<const OraText *>(database.data()), static_cast<ub4>(database.size()));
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

  // The first column of the first row as an integer (-999 when there is none).
  int readint(OCISvcCtx *on, const char *sql) {
    OCIStmt *st = prepare(sql);
    int value = -999;
    EXPECT_EQ(OCIDefineByPos(st, nullptr, err, 1, &value, 4, SQLT_INT, nullptr, nullptr, nullptr, 0), OCI_SUCCESS);
    EXPECT_EQ(OCIStmtExecute(on, st, err, 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS) << lasterror();
    OCIHandleFree(st, OCI_HTYPE_STMT);
    return value;
  }

  std::string lasterror(ub4 record = 1) {
    OraText buf[256];
    sb4 code = 0;
    if (OCIErrorGet(err, record, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR) != OCI_SUCCESS) return "";
    std::string text = reinterpret_cast<char *>(buf);
    EXPECT_EQ(text.back(), '\n') << "a record is a line";
    text.pop_back();
    return text;
  }

  ub4 rows(OCIStmt *st) {
    ub4 n = 0;
    EXPECT_EQ(OCIAttrGet(st, OCI_HTYPE_STMT, &n, nullptr, OCI_ATTR_ROWS_FETCHED, err), OCI_SUCCESS);
    return n;
  }
};

TEST_F(OciClientTest, ArrayBindsInsertAndFetchInBatches) {
  ASSERT_EQ(exec(svc, "create table t(i integer, r real, s varchar(10))"), OCI_SUCCESS) << lasterror();
  OCIStmt *ins = prepare("insert into t values(:1, :2, :3)");
  int ints[3] = {1, 2, 3};
  double reals[3] = {0.5, 1.5, 2.5};
  char texts[3][8] = {"one", "two", "three"};
  sb2 nulls[3] = {0, -1, 0};
  OCIBind *b = nullptr;
  ASSERT_EQ(OCIBindByName(ins, &b, err, reinterpret_cast<const OraText *>(":1"), 2, ints, 4, SQLT_INT, nullptr, nullptr,
                          nullptr, 0, nullptr, 0),
            OCI_SUCCESS);
  ASSERT_EQ(OCIBindByName(ins, &b, err, reinterpret_cast<const OraText *>("2"), 1, reals, 8, SQLT_FLT, nulls, nullptr,
                          nullptr, 0, nullptr, 0),
            OCI_SUCCESS);
  ASSERT_EQ(OCIBindByName(ins, &b, err, reinterpret_cast<const OraText *>(":3"), 2, texts, 8, SQLT_STR, nullptr,
                          nullptr, nullptr, 0, nullptr, 0),
            OCI_SUCCESS);
  EXPECT_EQ(OCIBindByName(ins, &b, err, reinterpret_cast<const OraText *>(":4"), 2, texts, 8, SQLT_STR, nullptr,
                          nullptr, nullptr, 0, nullptr, 0),
            OCI_ERROR);
  EXPECT_EQ(lasterror(), "KVOCI-01036: illegal variable name/number");
  ASSERT_EQ(OCIStmtExecute(svc, ins, err, 3, 0, nullptr, nullptr, OCI_COMMIT_ON_SUCCESS), OCI_SUCCESS) << lasterror();
  EXPECT_EQ(rows(ins), 3u);

  OCIStmt *sel = prepare("select i, r, s from t order by i");
  int gi[2] = {};
  double gr[2] = {};
  char gs[2][8] = {};
  sb2 ind[2] = {};
  OCIDefine *d = nullptr;
  ASSERT_EQ(OCIDefineByPos(sel, &d, err, 1, gi, 4, SQLT_INT, nullptr, nullptr, nullptr, 0), OCI_SUCCESS);
  ASSERT_EQ(OCIDefineByPos(sel, &d, err, 2, gr, 8, SQLT_FLT, ind, nullptr, nullptr, 0), OCI_SUCCESS);
  ASSERT_EQ(OCIDefineByPos(sel, &d, err, 3, gs, 8, SQLT_STR, nullptr, nullptr, nullptr, 0), OCI_SUCCESS);
  ASSERT_EQ(OCIStmtExecute(svc, sel, err, 0, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS) << lasterror();
  EXPECT_EQ(rows(sel), 0u);
  ASSERT_EQ(OCIStmtFetch2(sel, err, 2, OCI_FETCH_NEXT, 0, OCI_DEFAULT), OCI_SUCCESS) << lasterror();
  EXPECT_EQ(rows(sel), 2u);
  EXPECT_EQ(gi[0], 1);
  EXPECT_EQ(gi[1], 2);
  EXPECT_EQ(gr[0], 0.5);
  EXPECT_EQ(ind[1], -1);
  EXPECT_STREQ(gs[1], "two");
  // The last row, then the end.
  EXPECT_EQ(OCIStmtFetch2(sel, err, 2, OCI_FETCH_NEXT, 0, OCI_DEFAULT), OCI_NO_DATA);
  EXPECT_EQ(rows(sel), 1u);
  EXPECT_EQ(gi[0], 3);
  EXPECT_STREQ(gs[0], "three");
  EXPECT_EQ(OCIStmtFetch2(sel, err, 2, OCI_FETCH_NEXT, 0, OCI_DEFAULT), OCI_NO_DATA);
  EXPECT_EQ(rows(sel), 0u);

  ub4 columns = 0;
  EXPECT_EQ(OCIAttrGet(sel, OCI_HTYPE_STMT, &columns, nullptr, OCI_ATTR_PARAM_COUNT, err), OCI_SUCCESS);
  EXPECT_EQ(columns, 3u);
  const ub2 expected[] = {SQLT_INT, SQLT_NUM, SQLT_CHR};
  for (ub4 pos = 1; pos <= 3; ++pos) {
    void *param = nullptr;
    ASSERT_EQ(OCIParamGet(sel, OCI_HTYPE_STMT, err, &param, pos), OCI_SUCCESS);
    ub2 type = 0;
    ASSERT_EQ(OCIAttrGet(param, OCI_DTYPE_PARAM, &type, nullptr, OCI_ATTR_DATA_TYPE, err), OCI_SUCCESS);
    EXPECT_EQ(type, expected[pos - 1]) << pos;
  }
  void *param = nullptr;
  EXPECT_EQ(OCIParamGet(sel, OCI_HTYPE_STMT, err, &param, 4), OCI_ERROR);
}

TEST_F(OciClientTest, QueryWithoutRowsSucceeds) {
  ASSERT_EQ(exec(svc, "create table t(i integer)"), OCI_SUCCESS);
  EXPECT_EQ(readint(svc, "select i from t"), -999);
}

TEST_F(OciClientTest, FetchConversions) {
  struct Case {
    const char *sql;
    ub2 dty;
    sb4 size;
    bool indicator;
    sword status;
    const char *expected;  // text result, or the error record
  } cases[] = {
      {"select 'abcdef'", SQLT_STR, 4, true, OCI_SUCCESS_WITH_INFO, "abc"},
      {"select 12345", SQLT_STR, 6, false, OCI_SUCCESS, "12345"},
      {"select 2.5", SQLT_STR, 8, false, OCI_SUCCESS, "2.5"},
      {"select null", SQLT_STR, 8, false, OCI_ERROR, "KVOCI-01405: fetched column value is NULL"},
      {"select 'x1'", SQLT_INT, 4, false, OCI_ERROR, "KVOCI-01722: invalid number"},
      {"select 70000", SQLT_INT, 2, false, OCI_ERROR, "KVOCI-01455: converting column overflows integer datatype"},
      {"select ' 42 '", SQLT_INT, 8, false, OCI_SUCCESS, "42"},
      {"select 7.9", SQLT_INT, 4, false, OCI_SUCCESS, "7"},
      {"select '1e3'", SQLT_FLT, 8, false, OCI_SUCCESS, "1000"},
  };
  for (const Case &c : cases) {
    OCIStmt *st = prepare(c.sql);
    char buf[16] = {};
    sb2 ind = 0;
    ASSERT_EQ(
        OCIDefineByPos(st, nullptr, err, 1, buf, c.size, c.dty, c.indicator ? &ind : nullptr, nullptr, nullptr, 0),
        OCI_SUCCESS);
    const sword status = OCIStmtExecute(svc, st, err, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    EXPECT_EQ(status, c.status) << c.sql;
    std::string got;
    if (status == OCI_ERROR) {
      got = lasterror();
    } else if (c.dty == SQLT_STR) {
      got = buf;
    } else if (c.dty == SQLT_INT) {
      int64_t v = 0;
      std::memcpy(&v, buf, static_cast<size_t>(c.size));
      got = std::to_string(c.size == 4 ? static_cast<int32_t>(v) : v);
    } else {
      double v;
      std::memcpy(&v, buf, 8);
      got = std::to_string(static_cast<int>(v));
    }
    EXPECT_EQ(got, c.expected) << c.sql;
    if (status == OCI_SUCCESS_WITH_INFO) {
      EXPECT_EQ(ind, 6) << "the indicator holds the untruncated length";
      EXPECT_EQ(lasterror(), "KVOCI-01406: fetched column value was truncated");
    }
    OCIHandleFree(st, OCI_HTYPE_STMT);
  }
}

TEST_F(OciClientTest, TransactionsSeenFromASecondConnection) {
  ASSERT_EQ(exec(svc, "create table t(i integer)"), OCI_SUCCESS);
  OCISvcCtx *other = logon(db);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(exec(svc, "insert into t values(1)", OCI_DEFAULT), OCI_SUCCESS);
  EXPECT_EQ(readint(other, "select count(*) from t"), 0);
  EXPECT_EQ(OCITransRollback(svc, err, OCI_DEFAULT), OCI_SUCCESS);
  EXPECT_EQ(readint(svc, "select count(*) from t"), 0);

  ASSERT_EQ(exec(svc, "insert into t values(2)", OCI_DEFAULT), OCI_SUCCESS);
  EXPECT_EQ(OCITransCommit(svc, err, OCI_DEFAULT), OCI_SUCCESS);
  EXPECT_EQ(readint(other, "select count(*) from t"), 1);

  // Commit-on-success ends the transaction opened before it.
  ASSERT_EQ(exec(svc, "insert into t values(3)", OCI_DEFAULT), OCI_SUCCESS);
  ASSERT_EQ(exec(svc, "insert into t values(4)"), OCI_SUCCESS);
  EXPECT_EQ(readint(other, "select count(*) from t"), 3);

  // Logging off rolls back what is open.
  ASSERT_EQ(exec(svc, "insert into t values(5)", OCI_DEFAULT), OCI_SUCCESS);
  EXPECT_EQ(OCILogoff(svc, err), OCI_SUCCESS);
  EXPECT_EQ(readint(other, "select count(*) from t"), 3);
  EXPECT_EQ(OCILogoff(other, err), OCI_SUCCESS);
}

TEST_F(OciClientTest, FailedStatementUndoesOnlyItself) {
  ASSERT_EQ(exec(svc, "create table t(i integer primary key)"), OCI_SUCCESS);
  ASSERT_EQ(exec(svc, "insert into t values(1)", OCI_DEFAULT), OCI_SUCCESS);
  OCIStmt *ins = prepare("insert into t values(:k)");
  int keys[3] = {2, 3, 1};  // the third collides: none of the three stays
  ASSERT_EQ(OCIBindByName(ins, nullptr, err, reinterpret_cast<const OraText *>(":k"), 2, keys, 4, SQLT_INT, nullptr,
                          nullptr, nullptr, 0, nullptr, 0),
            OCI_SUCCESS);
  EXPECT_EQ(OCIStmtExecute(svc, ins, err, 3, 0, nullptr, nullptr, OCI_DEFAULT), OCI_ERROR);
  EXPECT_EQ(lasterror().rfind("KVOCI-01555: UNIQUE constraint failed", 0), 0u) << lasterror();
  EXPECT_EQ(readint(svc, "select count(*) from t"), 1);
  EXPECT_EQ(OCITransCommit(svc, err, OCI_DEFAULT), OCI_SUCCESS);
  OCISvcCtx *other = logon(db);
  EXPECT_EQ(readint(other, "select count(*) from t"), 1);
}

TEST_F(OciClientTest, BackEndErrorsAndUnboundVariables) {
  EXPECT_EQ(exec(svc, "selec 1"), OCI_ERROR);
  EXPECT_EQ(lasterror(), "KVOCI-00001: near \"selec\": syntax error");
  EXPECT_EQ(lasterror(2), "");
  EXPECT_EQ(exec(svc, "select :1"), OCI_ERROR);
  EXPECT_EQ(lasterror(), "KVOCI-01008: not all variables bound");
  // Statements reach the logon's file only.
  EXPECT_EQ(exec(svc, ("attach database '" + dir + "/other.db' as o").c_str()), OCI_ERROR);
  EXPECT_NE(access((dir + "/other.db").c_str(), F_OK), 0);
  EXPECT_EQ(exec(svc, ("vacuum into '" + dir + "/copy.db'").c_str()), OCI_ERROR);
  EXPECT_NE(access((dir + "/copy.db").c_str(), F_OK), 0);
  // A short buffer keeps its terminator.
  OraText small[8];
  ASSERT_EQ(OCIErrorGet(err, 1, nullptr, nullptr, small, sizeof small, OCI_HTYPE_ERROR), OCI_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char *>(small), "KVOCI-0");
}

TEST_F(OciClientTest, BindInfoCountsDistinctNames) {
  OCIStmt *st = prepare("select :b, :a, :B, ':c' from t");
  sb4 found = 0;
  OraText *names[4] = {};
  ub1 lengths[4] = {};
  EXPECT_EQ(OCIStmtGetBindInfo(st, err, 4, 1, &found, names, lengths, nullptr, nullptr, nullptr, nullptr), OCI_SUCCESS);
  EXPECT_EQ(found, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(names[0]), lengths[0]), "b");
  OCIStmt *none = prepare("select 1");
  EXPECT_EQ(OCIStmtGetBindInfo(none, err, 4, 1, &found, names, lengths, nullptr, nullptr, nullptr, nullptr),
            OCI_NO_DATA);
  EXPECT_EQ(found, 0);
}

TEST_F(OciClientTest, HandlesOfAnotherKindAreRefused) {
  EXPECT_EQ(OCIStmtExecute(svc, reinterpret_cast<OCIStmt *>(err), err, 1, 0, nullptr, nullptr, 0), OCI_INVALID_HANDLE);
  EXPECT_EQ(OCIHandleFree(svc, OCI_HTYPE_STMT), OCI_INVALID_HANDLE);
  EXPECT_EQ(OCIHandleAlloc(env, nullptr, OCI_HTYPE_STMT, 0, nullptr), OCI_INVALID_HANDLE);
  void *h = nullptr;
  EXPECT_EQ(OCIHandleAlloc(err, &h, OCI_HTYPE_STMT, 0, nullptr), OCI_INVALID_HANDLE);
  OCIEnv *other = nullptr;
  EXPECT_EQ(OCIEnvNlsCreate(&other, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1, 1), OCI_ERROR);
  EXPECT_EQ(other, nullptr);
}

TEST_F(OciClientTest, ConnectionFailuresNeverShowThePassword) {
  const char *databases[] = {"pg:host=/nonexistent/kvoci password=Sekrit123", "pg:'unclosed password=Sekrit123",
                             "pg:host=/nonexistent/kvoci"};
  for (const char *database : databases) {
    EXPECT_EQ(logon(database, "Topsecret456"), nullptr) << database;
    const std::string text = lasterror();
    EXPECT_EQ(text.rfind("KVOCI-12154: ", 0), 0u) << text;
    EXPECT_EQ(text.find("Sekrit123"), std::string::npos) << text;
    EXPECT_EQ(text.find("Topsecret456"), std::string::npos) << text;
  }
  EXPECT_EQ(logon(dir + "/missing/x.db"), nullptr);
  EXPECT_EQ(lasterror(), "KVOCI-00014: unable to open database file");
}

}  // namespace
