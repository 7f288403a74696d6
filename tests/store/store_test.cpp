// SPDX-License-Identifier: MIT
// The store's two backends through the one interface: the same statements
// in each dialect against the SQLite file and against a real PostgreSQL
// server; then what only the server backend has: its schema and versions,
// bounded waits, lost connections.
#include "store.h"

#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "context.h"
#include "fault_store.h"
#include "lib_fixture.h"
#include "pg_support.h"
#include "test_support.h"

using ::testing::HasSubstr;

namespace {

// Slot numbers for prepare(), with kSlots as the size handed to the open calls. A slot keeps the
// first statement prepared in it, so within one store a number has to stay with one SQL text.
enum Slot : size_t { kAdd, kGet, kTrust, kFail, kFails, kDelete, kCount, kSlots };

// The SQLite text comes first, then the PostgreSQL one. Both times are taken from the database's
// clock within a single statement, so they are equal, and only the four numbered parameters get
// bound. The floor matters: a cast to bigint rounds, so 10.7 seconds would become 11.
const StmtSql kAddToken = {
    "INSERT INTO token VALUES (?1, strftime('%s','now'), ?2, strftime('%s','now'), ?3, ?4)",
    "INSERT INTO token VALUES ($1::bytea, floor(extract(epoch FROM now()))::bigint, $2::bigint, "
    "floor(extract(epoch FROM now()))::bigint, $3::bytea, $4::bytea)"};
const StmtSql kGetToken = {
    "SELECT ctime, uid, atime, ip, agent FROM token WHERE nonce = ?1",
    "SELECT ctime, uid, atime, ip, agent FROM token WHERE nonce = $1::bytea"};
// The time column differs between the dialects, the clock in one and 0 in the other, which is
// harmless because no test here reads it back.
const StmtSql kAddTrust = {"INSERT INTO trust VALUES (?1, ?2, strftime('%s','now'), '', '')",
                           "INSERT INTO trust VALUES ($1::bigint, $2::bytea, 0, '', '')"};
const StmtSql kAddFail = {"INSERT INTO ufail VALUES (?1, ?2)",
                          "INSERT INTO ufail VALUES ($1::bigint, $2::bigint)"};
// Neither database promises an order without ORDER BY, and the tests compare the uids in sequence.
const StmtSql kListFails = {"SELECT uid FROM ufail ORDER BY uid",
                            "SELECT uid FROM ufail ORDER BY uid"};
// Names only the token table; trust rows that refer to a token must go through the foreign key's
// cascade.
const StmtSql kDeleteTokens = {"DELETE FROM token", "DELETE FROM token"};
// One number over three tables lets a test see a cascade or a rollback at once: a token with its
// trust row counts 2, and after the cascade 0.
const StmtSql kCountAll = {
    "SELECT (SELECT count(1) FROM token) + (SELECT count(1) FROM trust) + "
    "(SELECT count(1) FROM ufail)",
    "SELECT (SELECT count(1) FROM token) + (SELECT count(1) FROM trust) + "
    "(SELECT count(1) FROM ufail)"};

// Takes the length explicitly so NUL bytes survive, and turns a null pointer into a visible text,
// which keeps a NULL column apart from an empty one.
std::string bytes(const void *p, size_t n) {
  return p == nullptr ? std::string("<null>") : std::string(static_cast<const char *>(p), n);
}

// ---- both backends ----

class StoreTest : public vtest::TempRoot, public ::testing::WithParamInterface<Backend> {
 protected:
  // Opens the backend named by the test parameter. Both branches use the same number of slots, so
  // the tests can use the same slot numbers on either.
  void SetUp() override {
    TempRoot::SetUp();
    if (GetParam() == Backend::sqlite) {
      store_ = sqlite_store_open(path(kDatabaseDir).c_str(), path(kDatabaseFile).c_str(), kSlots);
    } else {
      std::string conninfo = vtest::pg_fresh_database();
      // Skipping leaves store_ null, and TearDown still runs after a skip, which is why it checks
      // the pointer.
      if (conninfo.empty()) GTEST_SKIP() << "no test server";
      store_ = pg_store_open(conninfo.c_str(), kSlots);
    }
    ASSERT_NE(store_, nullptr);
    // Whatever opening the store logged is dropped, so the counts in a test cover only its own
    // calls.
    vtest::clear_logs();
  }
  void TearDown() override {
    if (store_) {
      // Closed by hand, not just destroyed, so the result can be checked, and done while the
      // temporary root with the SQLite file still exists.
      EXPECT_TRUE(store_->close());
    }
    TempRoot::TearDown();
  }

  // Binds a token row and returns the statement without stepping it; run() does that. Each call
  // gets the same statement from slot kAdd, so a second call before run() would replace the first
  // row's values.
  Statement *add_token(const std::string &nonce, int64_t uid, const std::string &ip,
                       const std::string &agent) {
    Statement *st = store_->prepare(kAdd, kAddToken);
    EXPECT_NE(st, nullptr);
    if (st == nullptr) return nullptr;
    EXPECT_TRUE(st->bind_blob(1, nonce.data(), nonce.size()));
    EXPECT_TRUE(st->bind_int64(2, uid));
    EXPECT_TRUE(st->bind_text(3, ip.data(), static_cast<int>(ip.size())));
    EXPECT_TRUE(st->bind_text(4, agent.data(), static_cast<int>(agent.size())));
    return st;
  }
  // Steps once, checks the result and resets, so the statement can be bound again. A null
  // statement ends only this helper, as a fatal assertion returns from the function it stands in;
  // the calling test goes on.
  void run(Statement *st, Step expect = Step::done) {
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->step(), expect) << st->error_text();
    st->reset();
  }
  int64_t count_all() {
    Statement *st = store_->prepare(kCount, kCountAll);
    // Answers -1 on failure, a value no real count can equal, so the comparison in the caller
    // fails.
    if (st == nullptr || st->step() != Step::row) return -1;
    int64_t n = st->column_int64(0);
    st->reset();
    return n;
  }

  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, StoresBytesAndNumbersAsBound) {
  // Literals with a NUL inside need their length spelled out, or the string would end there. The
  // four bytes of n3's ip are ff, fe, NUL and the letter x. Its uid -2 is what 4294967294 becomes
  // in signed 32 bits.
  struct Row {
    std::string nonce, ip, agent;
    int64_t uid;
  };
  // Bytes no encoding allows, NUL bytes, empty texts, a uid past 2^31 kept
  // as its signed 32 bits.
  const Row rows[] = {
      {std::string("\0\x01\xff", 3), "192.0.2.1", "Firefox/128", 1000},
      {std::string(32, '\x7f'), "", "", 0},
      {"n3", std::string("\xff\xfe\0x", 4), "\xc3\x28 agent", -2},
      {"n4", "2001:db8::1", std::string(2000, 'a'), INT32_MIN},
  };
  for (const Row &r : rows) run(add_token(r.nonce, r.uid, r.ip, r.agent));

  const time_t now = std::time(nullptr);
  for (const Row &r : rows) {
    Statement *st = store_->prepare(kGet, kGetToken);
    ASSERT_NE(st, nullptr);
    ASSERT_TRUE(st->bind_blob(1, r.nonce.data(), r.nonce.size()));
    ASSERT_EQ(st->step(), Step::row) << st->error_text();
    size_t ip_len = 0, agent_len = 0;
    // Both texts are compared before the statement moves on, because SQLite keeps a column's
    // memory only until the next step or reset.
    const char *ip = st->column_text(3, &ip_len);
    const char *agent = st->column_text(4, &agent_len);
    EXPECT_EQ(bytes(ip, ip_len), r.ip);
    EXPECT_EQ(bytes(agent, agent_len), r.agent);
    EXPECT_EQ(st->column_int64(1), r.uid);
    // Times come from the store's clock, in whole seconds.
    EXPECT_EQ(st->column_int64(0), st->column_int64(2));
    // The server's clock may differ a little from this process's, and the rows were written before
    // now was read, hence the margin of 60 seconds.
    EXPECT_NEAR(static_cast<double>(st->column_int64(0)), static_cast<double>(now), 60);
    // The nonce picks out a single row, so the second step must already find the end.
    EXPECT_EQ(st->step(), Step::done);
    st->reset();
  }
}

TEST_P(StoreTest, StepsRowsToTheEndThenRunsAgain) {
  Statement *add = store_->prepare(kFail, kAddFail);
  ASSERT_NE(add, nullptr);
  // Inserted out of order on purpose: the list further down can come back as 1, 2, 3 only by
  // sorting. The one statement is bound afresh in each round after run() has reset it.
  for (int64_t uid : {3, 1, 2}) {
    ASSERT_TRUE(add->bind_int64(1, uid));
    ASSERT_TRUE(add->bind_int64(2, 0));
    run(add);
  }
  Statement *list = store_->prepare(kFails, kListFails);
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(list->busy());
  std::vector<int64_t> seen;
  while (list->step() == Step::row) {
    // busy() holds from the first row until the end is reached, and reaching the end clears it
    // without a reset.
    EXPECT_TRUE(list->busy());
    seen.push_back(list->column_int64(0));
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(1, 2, 3));
  EXPECT_FALSE(list->busy());
  ASSERT_EQ(list->step(), Step::row);  // after the end it starts over
  EXPECT_EQ(list->column_int64(0), 1);
  // Two of the three rows are still unread here; reset() has to give them up and leave the
  // statement idle.
  list->reset();
  EXPECT_FALSE(list->busy());
  // The slot keeps its statement; another text for it is not compared.
  EXPECT_EQ(store_->prepare(kFails, kAddFail), list);
  EXPECT_EQ(store_->prepared(kFails), list);
  // prepared() only looks a slot up. kDelete has had no prepare() in this test, so the answer is
  // null.
  EXPECT_EQ(store_->prepared(kDelete), nullptr);
}

TEST_P(StoreTest, ForeignKeysRefuseAndCascade) {
  Statement *trust = store_->prepare(kTrust, kAddTrust);
  ASSERT_NE(trust, nullptr);
  const std::string nonce = "nonce";
  ASSERT_TRUE(trust->bind_int64(1, 5));
  ASSERT_TRUE(trust->bind_blob(2, nonce.data(), nonce.size()));
  // The bindings made above are used twice. This step fails for lack of a token, and the later
  // run(trust) succeeds without binding anything again, so a failed step must neither drop the
  // values nor leave the statement busy.
  EXPECT_EQ(trust->step(), Step::error);  // no such token
  EXPECT_EQ(vtest::count_logs("error"), 1u);
  EXPECT_FALSE(trust->busy());

  run(add_token(nonce, 5, "", ""));
  run(trust);
  EXPECT_EQ(count_all(), 2);
  // Only tokens are deleted, yet the count falls from 2 to 0, because the trust row follows its
  // token.
  run(store_->prepare(kDelete, kDeleteTokens));
  EXPECT_EQ(count_all(), 0);
}

TEST_P(StoreTest, TransactionKeepsOnlyWhatIsCommitted) {
  ASSERT_TRUE(store_->begin());
  // The row exists only inside the transaction, so the count after the rollback must be 0, and the
  // next transaction starts from an empty table.
  run(add_token("gone", 1, "", ""));
  store_->rollback();
  EXPECT_EQ(count_all(), 0);
  ASSERT_TRUE(store_->begin());
  run(add_token("kept", 1, "", ""));
  EXPECT_TRUE(store_->commit());
  EXPECT_EQ(count_all(), 1);
  store_->rollback();  // none open: nothing happens
  EXPECT_EQ(count_all(), 1);
}

TEST_P(StoreTest, BindOutOfRangeFailsWithText) {
  Statement *st = store_->prepare(kGet, kGetToken);
  ASSERT_NE(st, nullptr);
  // The statement has one parameter and numbering starts at 1, so 0 and 2 are the nearest indexes
  // on either side of the valid one.
  for (int index : {0, 2}) {
    EXPECT_FALSE(st->bind_int64(index, 1)) << index;
    EXPECT_STRNE(st->error_text(), "") << index;
  }
  // PostgreSQL accepts an empty select list, so it is the WHERE without a condition that makes
  // this a syntax error there.
  const StmtSql broken = {"SELECT FROM nowhere WHERE", "SELECT FROM nowhere WHERE"};
  EXPECT_EQ(store_->prepare(kDelete, broken), nullptr);
  // A failed prepare must leave the slot empty.
  EXPECT_EQ(store_->prepared(kDelete), nullptr);
  // Just one line in total: the broken text is logged, while the refused binds above only set
  // their error text.
  EXPECT_EQ(vtest::count_logs("error"), 1u);
}

// What the tests' fault switch makes of a step is what the backend makes of
// a real failure: a trust row without its token, inside a transaction that
// goes on to write a failure and commit.
TEST_P(StoreTest, ASwitchedFailureLooksLikeTheBackendsOwn) {
  // The real and the switched attempt both go through the store handed back here, so a difference
  // between them can't come from taking another path.
  store_ = store_in_use(std::move(store_));
  // Runs the transaction once and returns all a caller could observe as one tuple, so two attempts
  // compare with a single ==. It uses EXPECT, since a fatal assertion can't be used in a function
  // that returns a value.
  auto attempt = [&](const std::string &nonce) {
    // The result holds the change in rows, not the total, because the second attempt starts with a
    // token already stored.
    int64_t before = count_all();
    vtest::clear_logs();
    EXPECT_TRUE(store_->begin());
    Statement *trust = store_->prepare(kTrust, kAddTrust);
    EXPECT_TRUE(trust->bind_int64(1, 5));
    EXPECT_TRUE(trust->bind_blob(2, nonce.data(), nonce.size()));
    Step trusted = trust->step();
    bool busy = trust->busy();
    // Only whether there was a text is kept; the wording may differ between a real failure and a
    // switched one.
    bool said = *trust->error_text() != '\0';
    trust->reset();
    // The server prepares nothing in a failed transaction either.
    Statement *fail = store_->prepare(kFail, kAddFail);
    // Stays at error when prepare() returns null, which is how PostgreSQL's refusal inside a
    // failed transaction shows up in the tuple.
    Step failed = Step::error;
    if (fail != nullptr) {
      EXPECT_TRUE(fail->bind_int64(1, 5));
      EXPECT_TRUE(fail->bind_int64(2, 0));
      failed = fail->step();
      fail->reset();
    }
    bool committed = store_->commit();
    // Ends whatever a failed commit may have left open, so the closing count and the next attempt
    // start outside a transaction. After a successful commit it does nothing.
    store_->rollback();
    // The lines without their numbers, and the server's own words.
    std::vector<std::string> lines;
    // The first pattern turns a source position such as ":120: " into ": ", the second cuts a line
    // off right after "ERROR: ". What remains must be the same for both attempts.
    static const std::regex kLine(":[0-9]+: "), kServer("(ERROR: ).*");
    for (const auto &t : vtest::log_texts())
      lines.push_back(std::regex_replace(std::regex_replace(t, kLine, ": "), kServer, "$1"));
    return std::make_tuple(trusted, busy, said, fail != nullptr, failed, committed,
                           count_all() - before, lines);
  };
  // The order matters. This attempt fails because its token doesn't exist; the token added next
  // would let the second attempt succeed, so that failure can only come from the switch.
  auto real = attempt("no such token");
  run(add_token("token", 5, "", ""));
  fault_store::arm("INSERT INTO trust", SQLITE_CONSTRAINT);
  auto switched = attempt("token");
  // Exactly one step was intercepted, so the insert into ufail was left to the backend.
  EXPECT_EQ(fault_store::failed_steps(), 1);
  fault_store::disarm();
  EXPECT_EQ(switched, real);
  // Equal tuples alone would also fit two attempts that both succeeded; this makes sure the real
  // one failed.
  EXPECT_EQ(std::get<0>(real), Step::error);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const auto &test) { return vtest::backend_name(test.param); });

// ---- the store as the library's callers see it ----

std::string store_name_or(int expect) {
  // Keeps this value if the callback is never called, which is what the refused configuration
  // below expects along with -1.
  std::string name = "<none>";
  // A lambda without captures converts to a plain function pointer, so the string to fill travels
  // through the data argument.
  auto keep = [](void *data, const char *text, size_t len) {
    static_cast<std::string *>(data)->assign(text, len);
  };
  EXPECT_EQ(VarnexStoreName(&name, keep), expect);
  return name;
}

class StoreName : public vtest::TempRoot {};

TEST_F(StoreName, NamesTheFileOrTheServerNeverThePassword) {
  // There is no store.conf yet, so the SQLite file is the store in use.
  EXPECT_EQ(store_name_or(0), "sqlite " + path(kDatabaseFile));
  write_file(kStoreConfFile,
             "backend=\"postgresql\"\nconninfo=\"host=db.example.org port=5433 dbname=varnex "
             "user=varnex sslmode=verify-full passfile=/root/.pgpass\"\n",
             0600);
  // The name keeps host, port, dbname and user, and leaves out sslmode and passfile.
  EXPECT_EQ(store_name_or(0), "postgresql host=db.example.org port=5433 dbname=varnex user=varnex");
  write_file("/etc/peltovarnex/pg_service.conf", "[fleet]\nhost=db.example.org\n", 0644);
  write_file(kStoreConfFile,
             "backend=\"postgresql\"\nconninfo=\"service=fleet\"\nservicefile=\"" +
                 path("/etc/peltovarnex/pg_service.conf") + "\"\n",
             0600);
  // The service is shown under its own name; the host found in its file is not put in its place.
  EXPECT_EQ(store_name_or(0), "postgresql service=fleet");
  // store.conf is refused for its password, so the call fails and no part of the text reaches the
  // callback.
  write_file(kStoreConfFile, "backend=\"postgresql\"\nconninfo=\"host=db password=x\"\n", 0600);
  EXPECT_EQ(store_name_or(-1), "<none>");
  EXPECT_EQ(VarnexStoreName(nullptr, nullptr), -1);
}

class StoreCheck : public vtest::BackendTest {};

TEST_P(StoreCheck, AnswersUntilTheSchemaIsNotThisLibrarys) {
  EXPECT_EQ(VarnexStoreCheck(ctx_), 0);
  EXPECT_EQ(VarnexStoreCheck(nullptr), -1);
  EXPECT_TRUE(vtest::logs().empty());
  if (on_postgresql()) {
    // The context has already passed a check, so this also shows that the schema is looked at
    // again on a later call and the first answer is not remembered.
    exec("UPDATE version SET version = 99");
    EXPECT_EQ(VarnexStoreCheck(ctx_), -1);
    EXPECT_EQ(vtest::count_logs("newer than this library's"), 1u);
  } else {
    // The message expected below is SQLite's own, so the check has to run a statement that touches
    // the config table.
    exec("DROP TABLE config");
    EXPECT_EQ(VarnexStoreCheck(ctx_), -1);
    EXPECT_EQ(vtest::count_logs("no such table: config"), 1u);
  }
}

VARNEX_BOTH_BACKENDS(StoreCheck);

// ---- the server backend alone ----

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conninfo_ = vtest::pg_fresh_database();
    if (conninfo_.empty()) GTEST_SKIP() << "no test server";
    // A second connection beside the store, used to inspect the tables, change them or hold locks
    // without going through the code under test.
    side_ = std::make_unique<vtest::PgSide>(conninfo_);
    vtest::clear_logs();
  }
  std::unique_ptr<Store> open(int wait_ms = kStoreWaitMs) {
    return pg_store_open(conninfo_.c_str(), kSlots, wait_ms);
  }
  // Makes the schema of an earlier library by hand: its steps up to version.
  void make_layout(int version) {
    side_->exec(
        "CREATE SCHEMA peltovarnex; SET search_path = peltovarnex;"
        "CREATE TABLE version(version bigint NOT NULL);"
        "INSERT INTO version VALUES (" +
        std::to_string(version) + ")");
    for (int v = 0; v < version; ++v) side_->exec(kPgSchemaSteps[v]);
    side_->exec("RESET search_path");
  }
  long long version() { return side_->scalar("SELECT version FROM peltovarnex.version"); }
  // The store's own server session, found by its application name.
  void terminate_store_sessions() {
    // Limited to the current database, so stores that use other databases on the same server keep
    // their sessions.
    side_->exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
        "application_name = 'peltovarnex' AND datname = current_database()");
  }

  std::string conninfo_;
  std::unique_ptr<vtest::PgSide> side_;
};

TEST_F(PgStoreTest, CreatesTheSchemaOnceWithItsVersion) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(version(), kPgSchemaVersion);
  EXPECT_EQ(side_->scalar("SELECT count(1) FROM peltovarnex.version"), 1);
  // One sorted string holds all table names, so a table too many fails the test just as a missing
  // one does.
  EXPECT_EQ(side_->text("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM "
                        "information_schema.tables WHERE table_schema = 'peltovarnex'"),
            "config,dnotice,history,notice,sfail,sig,sjail,sstreak,tfail,tjail,token,trust,ufail,"
            "ujail,ustreak,version");
  // The keys and cascades of the SQLite file.
  side_->exec(
      "INSERT INTO peltovarnex.token VALUES ('\\x01', 1, 5, 1, '', '');"
      "INSERT INTO peltovarnex.trust VALUES (5, '\\x01', 1, '', '');"
      "INSERT INTO peltovarnex.tfail VALUES ('\\x01', 1);"
      "INSERT INTO peltovarnex.tjail VALUES ('\\x01', 1, '', '')");
  // The time differs from the stored row's, so the refusal shows that the time is not part of the
  // key. The insert after it fails because no token \x02 exists.
  EXPECT_FALSE(side_->try_exec("INSERT INTO peltovarnex.trust VALUES (5, '\\x01', 2, '', '')"));
  EXPECT_FALSE(side_->try_exec("INSERT INTO peltovarnex.tfail VALUES ('\\x02', 1)"));
  side_->exec("DELETE FROM peltovarnex.token");
  EXPECT_EQ(side_->scalar("SELECT (SELECT count(1) FROM peltovarnex.trust) + (SELECT count(1) "
                          "FROM peltovarnex.tfail) + (SELECT count(1) FROM peltovarnex.tjail)"),
            0);
  // A second host opens it as it is.
  side_->exec("INSERT INTO peltovarnex.config VALUES (1, 7)");
  // Opening must leave a current schema as it is: the config row written just before has to
  // survive, and the first store must still pass its check.
  auto second = open();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(side_->scalar("SELECT value FROM peltovarnex.config WHERE key = 1"), 7);
  EXPECT_TRUE(vtest::logs().empty());
  EXPECT_TRUE(store->check());
}

TEST_F(PgStoreTest, MigratesAnOlderLayoutKeepingRows) {
  make_layout(1);
  // Written into the old layout, so it is lost if the migration rebuilds tables instead of
  // extending them.
  side_->exec("INSERT INTO peltovarnex.ufail VALUES (5, 1)");
  auto store = open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(version(), kPgSchemaVersion);
  EXPECT_EQ(side_->scalar("SELECT count(1) FROM peltovarnex.ufail"), 1);
  // to_regclass answers NULL for a name that doesn't exist instead of raising an error, so a
  // missing index shows up as a plain mismatch with "t".
  EXPECT_EQ(side_->text("SELECT to_regclass('peltovarnex.ix_token_atime') IS NOT NULL"), "t");
  EXPECT_EQ(side_->text("SELECT to_regclass('peltovarnex.ix_token_uid') IS NOT NULL"), "t");
}

TEST_F(PgStoreTest, RefusesANewerLayoutAndLeavesIt) {
  make_layout(kPgSchemaVersion);
  side_->exec("UPDATE peltovarnex.version SET version = 99");
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(vtest::count_logs("schema peltovarnex is at version 99, newer than this library's"),
            1u);
  // The refusal must also not write: a newer library's version number stays where it was.
  EXPECT_EQ(version(), 99);
}

// A fleet upgraded host by host: a login that is not the schema's owner
// works on the older layouts back to the batch's (until the owner migrates
// them) and on the next one (an additive step a newer library made), and
// is refused beyond them, leaving each layout as it is.
TEST_F(PgStoreTest, ASignInLoginWorksOnTheLayoutsEitherSideAndNoFurther) {
  // Cuts the database name out of the conninfo. In "host=h dbname=t1 user=u" the keyword starts at
  // 7 and the next space is at 16, so 16 - 7 - 7 = 2 characters, t1, are taken. If dbname comes
  // last, the count becomes huge and substr stops at the end.
  const std::string db = conninfo_.substr(
      conninfo_.find("dbname=") + 7,
      conninfo_.find(' ', conninfo_.find("dbname=")) - conninfo_.find("dbname=") - 7);
  // Roles belong to the whole server, not to one database, so the name is derived from the test's
  // own database.
  const std::string login = db + "_host";
  struct Case {
    int layout;     // the steps made
    bool additive;  // and one more, as a newer library's
    bool works;
    const char *log;
  };
  // The rows sit on both sides of each limit: kPgBatchSchema works and one below is refused, one
  // above kPgSchemaVersion works and two above is refused.
  const Case cases[] = {
      {kPgSchemaVersion - 1, false, true, nullptr},
      {kPgBatchSchema, false, true, nullptr},
      {kPgSchemaVersion, true, true, nullptr},
      {kPgBatchSchema - 1, false, false, "older than this library works with"},
      // A layout before the roles (step 8), which grants the login nothing.
      {7, false, false, "permission denied for schema peltovarnex"},
      {kPgSchemaVersion + 1, true, false, "newer than this library's"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout + (c.additive ? 1 : 0));
    // make_layout creates the schema, so the one from the previous row has to go first, tables
    // included.
    side_->exec("DROP SCHEMA IF EXISTS peltovarnex CASCADE");
    // The roles are the server's: made here when no earlier layout did.
    side_->exec(
        "DO $$BEGIN CREATE ROLE peltovarnex_signin NOLOGIN; EXCEPTION WHEN OTHERS THEN NULL; "
        "END$$");
    side_->exec("DO $$BEGIN CREATE ROLE " + login +
                " LOGIN IN ROLE peltovarnex_signin; EXCEPTION WHEN OTHERS THEN NULL; END$$");
    // kPgSchemaSteps is only run up to this library's own version; a layout beyond that is
    // imitated below by raising the number.
    const int steps = std::min(c.layout, kPgSchemaVersion);
    make_layout(steps);
    long long made = steps;
    if (c.additive || c.layout > steps) {
      // For the last row, layout is kPgSchemaVersion + 1 and additive adds one more, so the
      // recorded version ends up two ahead although only the known steps were run.
      made = c.layout + (c.additive ? 1 : 0);
      side_->exec(
          "CREATE TABLE peltovarnex.extra(i int); UPDATE peltovarnex.version SET version = " +
          std::to_string(made));
    }
    vtest::clear_logs();
    auto store =
        pg_store_open(("host=" + vtest::pg_host() + " dbname=" + db + " user=" + login).c_str(),
                      kSlots, kStoreWaitMs);
    // Checked before the branch, so neither a refused nor an accepted open may have changed the
    // version.
    EXPECT_EQ(version(), made);
    if (!c.works) {
      EXPECT_EQ(store, nullptr);
      EXPECT_EQ(vtest::count_logs(c.log), 1u) << ::testing::PrintToString(vtest::log_texts());
      continue;
    }
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->check());
    long long at = 0, oldest = 0, newest = 0;
    ASSERT_TRUE(store->schema_versions(&at, &oldest, &newest));
    EXPECT_EQ(at, made);
    EXPECT_EQ(oldest, kPgBatchSchema);
    // One above the library's own version: the next layout is still accepted, as the additive row
    // shows.
    EXPECT_EQ(newest, kPgSchemaVersion + 1);
    // A failed attempt, as the sign-in path records it.
    Statement *st = store->prepare(
        0, {nullptr,
            "SELECT failures FROM peltovarnex.account_failed($1::bigint, $2::bytea, $3::bytea)"});
    ASSERT_NE(st, nullptr);
    ASSERT_TRUE(st->bind_int64(1, 5) && st->bind_blob(2, "", 0) && st->bind_blob(3, "", 0));
    ASSERT_EQ(st->step(), Step::row);
    // The schema was made anew for this row, so this is the account's first recorded failure.
    EXPECT_EQ(st->column_int64(0), 1);
    st->reset();
    EXPECT_EQ(version(), made);
    EXPECT_TRUE(vtest::logs().empty());
  }
}

TEST_F(PgStoreTest, HostsOpeningTogetherMakeOneSchema) {
  constexpr int kHosts = 8;
  std::vector<std::unique_ptr<Store>> stores(kHosts);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed. The results are read after all of them have been joined.
  for (auto &s : stores) threads.emplace_back([&] { s = open(); });
  for (auto &t : threads) t.join();
  for (auto &s : stores) EXPECT_NE(s, nullptr);
  EXPECT_EQ(side_->scalar("SELECT count(1) FROM peltovarnex.version"), 1);
  EXPECT_EQ(version(), kPgSchemaVersion);
}

// Within a transaction the server's own limit ends a wait for a lock; any
// wait ends with the call's deadline, however many statements it spans.
TEST_F(PgStoreTest, WaitsForALockOnlyAsLongAsAllowed) {
  // A short wait keeps the test quick. The message expected below names 1300 ms, that is 1000 more
  // than the 300 given here.
  auto store = open(300);
  ASSERT_NE(store, nullptr);
  Statement *add = store->prepare(kFail, kAddFail);
  ASSERT_NE(add, nullptr);
  ASSERT_TRUE(add->bind_int64(1, 1) && add->bind_int64(2, 0));
  // The side connection keeps the table locked until its COMMIT, so the store's inserts in between
  // can't get through.
  side_->exec("BEGIN; LOCK TABLE peltovarnex.ufail IN ACCESS EXCLUSIVE MODE");
  store->begin_call();
  ASSERT_TRUE(store->begin());
  EXPECT_EQ(add->step(), Step::error);
  // Either server limit may fire first, so the two counts are added and must make exactly one
  // line.
  EXPECT_EQ(
      vtest::count_logs("due to lock timeout") + vtest::count_logs("due to statement timeout"), 1u)
      << ::testing::PrintToString(vtest::log_texts());
  store->rollback();
  vtest::clear_logs();
  auto started = std::chrono::steady_clock::now();
  // Starts a new deadline that both steps below share. Had each its own 1300 ms, they could take
  // 2600 together, which is over the 2500 allowed.
  store->begin_call();
  EXPECT_EQ(add->step(), Step::error);
  EXPECT_EQ(add->step(), Step::error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_GE(vtest::count_logs("no answer within the call's 1300 ms"), 1u)
      << ::testing::PrintToString(vtest::log_texts());
  side_->exec("COMMIT");
  // Another host's open transaction holds up no one else's.
  side_->exec("BEGIN; INSERT INTO peltovarnex.ufail VALUES (9, 0)");
  store->begin_call();
  // The open insert by the side connection holds no lock that conflicts with another row's insert,
  // so this must succeed at once. It also runs under a new begin_call(), as the last deadline was
  // used up.
  EXPECT_EQ(add->step(), Step::done) << add->error_text();
  add->reset();
  EXPECT_TRUE(store->begin());
  EXPECT_TRUE(store->commit());
  side_->exec("COMMIT");
}

TEST_F(PgStoreTest, ReconnectsOnceAfterTheSessionEnds) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  Statement *add = store->prepare(kFail, kAddFail);
  ASSERT_NE(add, nullptr);
  ASSERT_TRUE(add->bind_int64(1, 1) && add->bind_int64(2, 0));
  terminate_store_sessions();
  // The next statement finds the session gone, opens another and prepares
  // itself there.
  EXPECT_EQ(add->step(), Step::done) << add->error_text();
  add->reset();
  EXPECT_EQ(side_->scalar("SELECT count(1) FROM peltovarnex.ufail"), 1);

  // Within a transaction the loss fails the transaction: nothing of it runs
  // on the new session, and nothing of it stays.
  ASSERT_TRUE(store->begin());
  EXPECT_EQ(add->step(), Step::done);
  add->reset();
  terminate_store_sessions();
  EXPECT_EQ(add->step(), Step::error);
  // The commit has to report the loss, because the insert that had answered done went with the old
  // session; the count is still 1.
  EXPECT_FALSE(store->commit());
  EXPECT_EQ(side_->scalar("SELECT count(1) FROM peltovarnex.ufail"), 1);
  // The failed transaction is over by now, so this step may reconnect as in the first half, and
  // the count goes from 1 to 2.
  EXPECT_EQ(add->step(), Step::done) << add->error_text();
  add->reset();
  EXPECT_EQ(side_->scalar("SELECT count(1) FROM peltovarnex.ufail"), 2);
}

TEST_F(PgStoreTest, FailsWithoutHangingWhenNoServerAnswers) {
  // An array, not a pointer to a literal, because mkdtemp writes the final name over the X's.
  char dir[] = "/tmp/varnex-mute-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string conninfo = std::string("host=") + dir + " dbname=x user=postgres";
  // Nobody listens at all.
  EXPECT_EQ(pg_store_open(conninfo.c_str(), kSlots, 200), nullptr);
  EXPECT_EQ(vtest::count_logs("cannot connect to postgresql host="), 1u);
  // Somebody accepts the connection and never says a word.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // For a host that starts with a slash libpq looks for a socket of this name in that directory,
  // with 5432 as the port when none is given.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.s.PGSQL.5432", dir);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // There is no accept() on purpose. The kernel completes the connection from the backlog, so the
  // client connects and then waits for a reply that never comes.
  ASSERT_EQ(listen(fd, 4), 0);
  vtest::clear_logs();
  EXPECT_EQ(pg_store_open(conninfo.c_str(), kSlots, 200), nullptr);
  // The wait of 200 ms shows up as 1200, with the same 1000 on top as in the lock test.
  EXPECT_EQ(vtest::count_logs("no answer within the call's 1200 ms"), 1u)
      << ::testing::PrintToString(vtest::log_texts());
  close(fd);
  // The socket file has to go first, since rmdir removes only an empty directory.
  unlink(addr.sun_path);
  rmdir(dir);
}

// A first server that takes the connection and never answers costs its own
// connect_timeout, not the call: the next server of the list is used.
TEST_F(PgStoreTest, LeavesAServerThatNeverAnswersForTheNext) {
  char dir[] = "/tmp/varnex-mute-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.s.PGSQL.5432", dir);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  // Puts the mute directory in front of the real host and takes the rest of conninfo_ from its
  // first space on, which drops its own host= part. This relies on host= being the first keyword.
  const std::string listed = "host=" + std::string(dir) + "," + vtest::pg_host() +
                             conninfo_.substr(conninfo_.find(' ')) +
                             " connect_timeout=2 target_session_attrs=primary";
  auto started = std::chrono::steady_clock::now();
  auto store = pg_store_open(listed.c_str(), kSlots);
  EXPECT_NE(store, nullptr);
  // The mute server may use up its 2 seconds, which leaves the real one less than 2 more to
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(vtest::count_logs(std::string(dir) +
                              " port 5432: no answer within its "
                              "connect_timeout of 2 s; connected to " +
                              vtest::pg_host()),
            1u)
      << ::testing::PrintToString(vtest::log_texts());
  // Lists that do not match are refused, as libpq refuses them.
  vtest::clear_logs();
  // One port would serve for both hosts and two would pair up with them; three fit neither way.
  const std::string mismatched = listed + " port=5432,5432,5432";
  EXPECT_EQ(pg_store_open(mismatched.c_str(), kSlots), nullptr);
  EXPECT_EQ(vtest::count_logs("conninfo gives 2 hosts and 3 ports"), 1u);
  close(fd);
  unlink(addr.sun_path);
  rmdir(dir);
}

TEST(PgServerTest, CallsFailWhileTheServerIsDownAndWorkAfter) {
  if (vtest::pg_host().empty()) GTEST_SKIP() << "no test server";
  // A server of its own, because the test stops it, which would break the other tests if they
  // shared it.
  vtest::PgServer server;
  auto store = pg_store_open(server.conninfo().c_str(), kSlots, 2000);
  ASSERT_NE(store, nullptr);
  Statement *add = store->prepare(kFail, kAddFail);
  ASSERT_NE(add, nullptr);
  ASSERT_TRUE(add->bind_int64(1, 1) && add->bind_int64(2, 0));
  EXPECT_EQ(add->step(), Step::done);
  add->reset();

  ASSERT_TRUE(server.halt());
  // Gives the attempt on the stopped server its own deadline; the second begin_call(), after
  // resume(), does the same for the step that has to succeed.
  store->begin_call();
  EXPECT_EQ(add->step(), Step::error);
  add->reset();
  EXPECT_FALSE(store->begin());
  ASSERT_TRUE(server.resume());
  store->begin_call();
  // Uses the statement and the values from before the halt, so the store itself must reconnect and
  // prepare it again.
  EXPECT_EQ(add->step(), Step::done) << add->error_text();
  add->reset();
  Statement *list = store->prepare(kFails, kListFails);
  ASSERT_NE(list, nullptr);
  int rows = 0;
  while (list->step() == Step::row) ++rows;
  list->reset();
  // One row from before the halt and one from after the restart; the failed step in between must
  // have left none.
  EXPECT_EQ(rows, 2);  // what was acknowledged before the crash is there
}

}  // namespace
