// SPDX-License-Identifier: MIT
// Which store a host uses: store.conf's content and the file's owner and mode.
#include "store_conf.h"

#include <gmock/gmock.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "test_support.h"

namespace {

// One store.conf text with the outcome it must have. In a refused row (ok is 0) the test compares
// neither backend nor conninfo, so the values there only fill the struct.
struct Case {
  const char *name;
  const char *text;
  int ok;
  Backend backend;
  const char *conninfo;
  const char *log;  // a line that must be logged, or null for none at all
};

const Case kCases[] = {
    {"empty", "", 1, Backend::sqlite, "", nullptr},
    {"sqlite", "backend=\"sqlite\"\n", 1, Backend::sqlite, "", nullptr},
    {"postgresql", "backend=\"postgresql\"\nconninfo=\"host=db.example.org dbname=varnex\"\n", 1,
     Backend::postgresql, "host=db.example.org dbname=varnex", nullptr},
    {"shell_style",
     "# fleet store\r\n  backend=postgresql  # shared\r\n\nconninfo=\"dbname=varnex\" # see "
     "the README\r\n",
     1, Backend::postgresql, "dbname=varnex", nullptr},
    {"service_without_its_file", "backend=\"postgresql\"\nconninfo=\"service=varnex\"\n", 0,
     Backend::sqlite, "", "conninfo names a service; give its file as servicefile="},
    {"uri",
     "backend=\"postgresql\"\nconninfo=\"postgresql://varnex@db/varnex?sslmode=verify-full\"\n", 1,
     Backend::postgresql, "postgresql://varnex@db/varnex?sslmode=verify-full", nullptr},
    {"last_line_wins", "backend=\"postgresql\"\nbackend=\"sqlite\"\n", 1, Backend::sqlite, "",
     nullptr},
    {"unknown_name_ignored", "backend=\"sqlite\"\ncolor=\"blue\"\n", 1, Backend::sqlite, "",
     "store.conf: line 2: unknown name color, ignored"},
    {"no_conninfo", "backend=\"postgresql\"\n", 0, Backend::sqlite, "", "needs conninfo=\"...\""},
    {"empty_conninfo", "backend=\"postgresql\"\nconninfo=\"\"\n", 0, Backend::sqlite, "",
     "needs conninfo=\"...\""},
    {"password", "backend=\"postgresql\"\nconninfo=\"host=db password=secret\"\n", 0,
     Backend::sqlite, "", "conninfo holds a password"},
    {"password_in_uri", "backend=\"postgresql\"\nconninfo=\"postgresql://u:secret@db/v\"\n", 0,
     Backend::sqlite, "", "conninfo holds a password"},
    {"bad_conninfo", "backend=\"postgresql\"\nconninfo=\"host\"\n", 0, Backend::sqlite, "",
     "conninfo is not a libpq connection string"},
    {"unknown_backend", "backend=\"mysql\"\n", 0, Backend::sqlite, "", "unknown backend \"mysql\""},
    {"not_an_assignment", "backend \"sqlite\"\n", 0, Backend::sqlite, "",
     "line 1 is not name=\"value\""},
    {"unclosed_quote", "conninfo=\"host=db\n", 0, Backend::sqlite, "",
     "line 1 is not name=\"value\""},
    {"text_after_value", "backend=\"sqlite\" x\n", 0, Backend::sqlite, "",
     "line 1 is not name=\"value\""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class StoreConfContent : public vtest::TempRoot, public ::testing::WithParamInterface<Case> {};

TEST_P(StoreConfContent, ReadsOrRefuses) {
  const Case &c = GetParam();
  write_file(kStoreConfFile, c.text, 0600);
  StoreConf conf;
  // The marker serves both outcomes: a refused read must leave it alone, and an accepted one must
  // replace it, even by the empty conninfo that the sqlite rows expect.
  conf.conninfo = "unchanged";
  // Asserted rather than expected, since the branch below picks its checks by c.ok and would only
  // add noise after a wrong result.
  ASSERT_EQ(store_conf_read(&conf), c.ok) << ::testing::PrintToString(vtest::log_texts());
  if (c.ok) {
    EXPECT_EQ(conf.backend, c.backend);
    EXPECT_EQ(conf.conninfo, c.conninfo);
  } else {
    EXPECT_EQ(conf.conninfo, "unchanged");
  }
  // A null log demands complete silence. A given one must match exactly once, and other lines
  // beside it are tolerated as long as they don't hold the password.
  if (c.log == nullptr)
    EXPECT_TRUE(vtest::logs().empty()) << ::testing::PrintToString(vtest::log_texts());
  else
    EXPECT_EQ(vtest::count_logs(c.log), 1u) << ::testing::PrintToString(vtest::log_texts());
  // A password never reaches the log.
  EXPECT_EQ(vtest::count_logs("secret"), 0u);
}

// The row's name becomes the end of the test's name, so it must be unique in the table and consist
// of letters, digits and underscores; GoogleTest rejects anything else.
INSTANTIATE_TEST_SUITE_P(Cases, StoreConfContent, ::testing::ValuesIn(kCases),
                         [](const auto &test) { return std::string(test.param.name); });

class StoreConfFile : public vtest::TempRoot {};

TEST_F(StoreConfFile, AbsentMeansTheSqliteFile) {
  StoreConf conf;
  // Set to the other backend first, so that sqlite afterwards can only come from store_conf_read
  // and not from the struct's initial value.
  conf.backend = Backend::postgresql;
  EXPECT_EQ(store_conf_read(&conf), 1);
  EXPECT_EQ(conf.backend, Backend::sqlite);
  EXPECT_TRUE(vtest::logs().empty());
}

TEST_F(StoreConfFile, RefusesAFileOthersMayWrite) {
  const char *pg = "backend=\"postgresql\"\nconninfo=\"host=db\"\n";
  // The modes add write permission for the group (0620), for others (0602) and for both (0666).
  // The 0644 read further down shows that read permission alone is no reason to refuse this file.
  for (int mode : {0620, 0602, 0666}) {
    write_file(kStoreConfFile, pg, mode);
    // Each mode must produce its own single line, so what the previous round logged has to go
    // first.
    vtest::clear_logs();
    StoreConf conf;
    // std::oct makes a failure name the mode as it is written above; 0620 would otherwise print as
    // 400.
    EXPECT_EQ(store_conf_read(&conf), 0) << std::oct << mode;
    EXPECT_EQ(vtest::count_logs("group or others may write it"), 1u);
  }
  write_file(kStoreConfFile, pg, 0644);
  StoreConf conf;
  EXPECT_EQ(store_conf_read(&conf), 1);
  EXPECT_EQ(conf.backend, Backend::postgresql);
}

// Whoever may write the directory could put a store.conf of their own in
// its place, whatever the file's own modes.
TEST_F(StoreConfFile, RefusesAFileInADirectoryOthersMayWrite) {
  write_file(kStoreConfFile, "backend=\"postgresql\"\nconninfo=\"host=db\"\n", 0644);
  const std::string dir = path("/etc/peltovarnex");
  // Only the group's write bit on the directory is new here. The file keeps 0644, which passes in
  // the test above, so a refusal must come from the directory.
  ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
  StoreConf conf;
  EXPECT_EQ(store_conf_read(&conf), 0);
  EXPECT_EQ(vtest::count_logs("refusing " + path(kStoreConfFile) + ": " + dir +
                              " is writable by group or others"),
            1u);
  // The same file and the same conf object are read again once the directory is back at 0755,
  // which shows that a refusal leaves nothing behind that blocks a later read.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(store_conf_read(&conf), 1);
  EXPECT_EQ(conf.backend, Backend::postgresql);
}

TEST_F(StoreConfFile, RefusesAFileOfAnotherUser) {
  // Only a privileged process may change a file's owner to another user, so an ordinary run skips
  // the test instead of failing at chown.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  write_file(kStoreConfFile, "backend=\"sqlite\"\n", 0644);
  // The mode stays at 0644, so ownership is the one thing left to object to, and the log line must
  // give the uid that was found.
  ASSERT_EQ(chown(path(kStoreConfFile).c_str(), 65534, 65534), 0);
  StoreConf conf;
  EXPECT_EQ(store_conf_read(&conf), 0);
  EXPECT_EQ(vtest::count_logs("it is owned by uid 65534"), 1u);
}

TEST_F(StoreConfFile, RefusesWhatIsNotAFile) {
  // With -p the parent directories are made too, and store.conf itself becomes a directory. The
  // single quotes keep the shell from splitting a root path that contains spaces.
  ASSERT_EQ(std::system(("mkdir -p '" + path(kStoreConfFile) + "'").c_str()), 0);
  StoreConf conf;
  EXPECT_EQ(store_conf_read(&conf), 0);
  EXPECT_EQ(vtest::count_logs("not a regular file"), 1u);
}

// A service file named by store.conf: read under the same rules as the
// file itself, and kept from others when it holds a password.
struct ServiceCase {
  const char *name;
  const char *text;
  // Mode of the service file. The store.conf that names it is written with 0600 for each row, so a
  // refusal over permissions concerns the service file.
  int mode;
  int ok;
  const char *log;
};

const ServiceCase kServiceCases[] = {
    {"found", "# fleet\n[other]\nhost=elsewhere\n[fleet]\nhost = db.example.org\nport=5433\n", 0644,
     1, nullptr},
    {"password_kept_private", "[fleet]\nhost=db\npassword=secret\n", 0600, 1, nullptr},
    {"password_others_may_read", "[fleet]\nhost=db\npassword=secret\n", 0640, 0,
     "holds a password and others may read it"},
    {"others_may_write", "[fleet]\nhost=db\n", 0664, 0, "group or others may write it"},
    {"no_such_service", "[other]\nhost=db\n", 0644, 0, "no service [fleet]"},
    {"unknown_keyword", "[fleet]\ncolour=blue\n", 0644, 0, "line 2 is not keyword=value"},
    {"nested_service", "[fleet]\nservice=other\n", 0644, 0, "line 2 is not keyword=value"},
};

void PrintTo(const ServiceCase &c, std::ostream *os) { *os << c.name; }

class StoreConfService : public vtest::TempRoot,
                         public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(StoreConfService, ReadsOrRefuses) {
  const ServiceCase &c = GetParam();
  write_file("/etc/pg_service.conf", c.text, c.mode);
  // servicefile= gets the full path inside the temporary root, the same one the service file was
  // just written to.
  write_file(kStoreConfFile,
             "backend=\"postgresql\"\nconninfo=\"service=fleet dbname=varnex\"\nservicefile=\"" +
                 path("/etc/pg_service.conf") + "\"\n",
             0600);
  StoreConf conf;
  ASSERT_EQ(store_conf_read(&conf), c.ok) << ::testing::PrintToString(vtest::log_texts());
  if (c.log == nullptr)
    EXPECT_TRUE(vtest::logs().empty()) << ::testing::PrintToString(vtest::log_texts());
  else
    EXPECT_EQ(vtest::count_logs(c.log), 1u) << ::testing::PrintToString(vtest::log_texts());
  // This holds for the accepted row with a password as well as for the refused one, whose message
  // must report the password without quoting it.
  EXPECT_EQ(vtest::count_logs("secret"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreConfService, ::testing::ValuesIn(kServiceCases),
                         [](const auto &test) { return std::string(test.param.name); });

// The connection libpq is asked for, keyword by keyword.
std::map<std::string, std::string> connection_of(const StoreConf &conf) {
  // Builds the string with a timeout of 31 and lets libpq parse it back. PQconninfoParse reports a
  // keyword the string doesn't mention with a null val, so the map holds exactly what was given,
  // and an explicitly empty value stays distinct from a missing one.
  std::string conninfo;
  EXPECT_EQ(store_conf_pg_conninfo(conf, 31, &conninfo), 1);
  std::map<std::string, std::string> out;
  PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), nullptr);
  EXPECT_NE(options, nullptr) << conninfo;
  // EXPECT_NE above doesn't stop the function, so the loop checks options itself before it follows
  // the pointer. The array ends at an entry whose keyword is null.
  for (PQconninfoOption *o = options; o != nullptr && o->keyword != nullptr; ++o)
    if (o->val != nullptr) out[o->keyword] = o->val;
  // The map has copied the strings by now; the keyword and val pointers die with this call.
  PQconninfoFree(options);
  return out;
}

class PgConnection : public vtest::TempRoot {
 protected:
  void SetUp() override {
    // The base class goes first here and last in TearDown, so the variables exist only while the
    // temporary root does.
    vtest::TempRoot::SetUp();
    // What a caller of a setuid program may set.
    for (const auto &[name, value] : kHostile) setenv(name, value, 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process; variables left set would reach libpq in the
    // tests that run afterwards.
    for (const auto &[name, value] : kHostile) unsetenv(name);
    vtest::TempRoot::TearDown();
  }
  // libpq falls back on these variables for keywords its connection string leaves out. The values
  // differ from what the first test below expects, so a leak shows: port 6666 instead of 5432, or
  // a connect_timeout of 1 instead of 31.
  static constexpr std::pair<const char *, const char *> kHostile[] = {
      {"PGHOST", "evil.example"},
      {"PGHOSTADDR", "192.0.2.66"},
      {"PGPORT", "6666"},
      {"PGUSER", "mallory"},
      {"PGDATABASE", "evil"},
      {"PGPASSFILE", "/tmp/evil-pgpass"},
      {"PGOPTIONS", "-c default_transaction_read_only=on"},
      {"PGSSLMODE", "disable"},
      {"PGSSLROOTCERT", "/tmp/evil-ca.crt"},
      {"PGSSLCERT", "/tmp/evil.crt"},
      {"PGSSLKEY", "/tmp/evil.key"},
      {"PGAPPNAME", "evil"},
      {"PGTARGETSESSIONATTRS", "read-only"},
      {"PGCONNECT_TIMEOUT", "1"},
      {"PGREQUIREPEER", "mallory"},
      {"PGGSSENCMODE", "require"},
      {"PGCLIENTENCODING", "SQL_ASCII"},
      {"PGCHANNELBINDING", "require"},
      {"PGSSLMAXPROTOCOLVERSION", "TLSv1.2"},
  };
};

TEST_F(PgConnection, TakesNothingFromTheEnvironment) {
  StoreConf conf;
  conf.backend = Backend::postgresql;
  conf.conninfo = "host=/run/db dbname=varnex";
  auto c = connection_of(conf);
  // An empty value is a setting too: libpq consults the environment only for keywords that were
  // not given at all, so hostaddr='' is enough to keep PGHOSTADDR out. The sslmode is prefer
  // because the host is a socket directory.
  const std::map<std::string, std::string> expect = {
      {"host", "/run/db"},
      {"dbname", "varnex"},
      {"hostaddr", ""},
      {"port", "5432"},
      {"user", ""},
      {"options", ""},
      {"sslmode", "prefer"},
      {"passfile", path(kPgPassFile)},
      {"sslrootcert", path(kPgSslDir) + "/root.crt"},
      {"sslcert", path(kPgSslDir) + "/postgresql.crt"},
      {"sslkey", path(kPgSslDir) + "/postgresql.key"},
      {"application_name", "peltovarnex"},
      {"target_session_attrs", "any"},
      {"connect_timeout", "31"},
      {"requirepeer", ""},
      {"gssencmode", "prefer"},
      {"client_encoding", ""},
      {"channel_binding", "prefer"},
      {"ssl_max_protocol_version", ""},
      {"replication", ""},
  };
  for (const auto &[key, value] : expect) EXPECT_EQ(c[key], value) << key;
  // Every keyword is given: a service PGSERVICE names fills any left out.
  PQconninfoOption *defaults = PQconndefaults();
  // The list comes from the libpq the test runs with, so a keyword that is missing from both the
  // generated string and the table above is reported by name.
  for (PQconninfoOption *o = defaults; o->keyword != nullptr; ++o)
    if (std::string(o->keyword) != "service") {
      EXPECT_EQ(c.count(o->keyword), 1u) << o->keyword;
    }
  PQconninfoFree(defaults);
}

TEST_F(PgConnection, ConninfoThenServiceThenDefaults) {
  StoreConf conf;
  conf.backend = Backend::postgresql;
  conf.conninfo = "service=fleet dbname=mine";
  // Filled in directly, so no service file is needed. The dbname is given in both places to show
  // that conninfo wins, and port 5433 shows that the service wins over the default 5432.
  conf.service = {{"host", "db.example.org"}, {"dbname", "theirs"}, {"port", "5433"}};
  auto c = connection_of(conf);
  EXPECT_EQ(c["dbname"], "mine");
  EXPECT_EQ(c["host"], "db.example.org");
  EXPECT_EQ(c["port"], "5433");
  // Were service passed on, libpq would look the name up in service files of its own choosing.
  EXPECT_EQ(c.count("service"), 0u);
}

TEST_F(PgConnection, ATcpHostIsVerifiedUnlessToldOtherwise) {
  // One TCP host in a list is enough for verify-full, even behind a socket directory. An explicit
  // sslmode=require stands although it is weaker, and a socket directory alone stays at prefer.
  // The fixture's PGSSLMODE=disable is in force for all of these rows.
  struct {
    const char *conninfo;
    const char *sslmode;
  } cases[] = {
      {"host=db.example.org", "verify-full"},
      {"host=/run/db,db.example.org", "verify-full"},
      {"hostaddr=192.0.2.1", "verify-full"},
      {"postgresql://db.example.org/varnex", "verify-full"},
      {"host=db.example.org sslmode=require", "require"},
      {"host=/run/db", "prefer"},
  };
  for (const auto &k : cases) {
    StoreConf conf;
    conf.backend = Backend::postgresql;
    conf.conninfo = k.conninfo;
    EXPECT_EQ(connection_of(conf)["sslmode"], k.sslmode) << k.conninfo;
  }
}

}  // namespace
