// Which store a host uses: store.conf's content and the file's owner and mode.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store_conf.h"
#include "test_support.h"

namespace {

// Runs store_conf_read against files written under a temporary root and checks its return value,
// the StoreConf it fills and the lines it logs. A table of file texts goes through one
// parameterised test with the mode held at 0600, so there only the text decides the outcome. The
// single tests after it do the reverse: they keep the text plain and vary whether the file exists,
// its mode, its owner and its type.
struct Case {
  const char *name;
  const char *text;
  int ok;
  Backend backend;
  const char *conninfo;
  const char *log;  // a line that must be logged, or null for none at all
};

// In rows with ok 0 the backend and conninfo columns are fillers: the test compares them only
// after a successful read. A row may both succeed and log, as unknown_name_ignored does.
const Case kCases[] = {
    {"empty", "", 1, Backend::sqlite, "", nullptr},
    {"sqlite", "backend=\"sqlite\"\n", 1, Backend::sqlite, "", nullptr},
    {"postgresql", "backend=\"postgresql\"\nconninfo=\"host=db.example.org dbname=varnex\"\n", 1,
     Backend::postgresql, "host=db.example.org dbname=varnex", nullptr},
    {"shell_style",
     "# fleet store\r\n  backend=postgresql  # shared\r\n\nconninfo=\"service=varnex\" # see "
     "pg_service.conf\r\n",
     1, Backend::postgresql, "service=varnex", nullptr},
    {"uri", "backend=\"postgresql\"\nconninfo=\"postgresql://varnex@db/varnex?sslmode=verify-full\"\n",
     1, Backend::postgresql, "postgresql://varnex@db/varnex?sslmode=verify-full", nullptr},
    {"last_line_wins", "backend=\"postgresql\"\nbackend=\"sqlite\"\n", 1, Backend::sqlite, "",
     nullptr},
    {"unknown_name_ignored", "backend=\"sqlite\"\ncolor=\"blue\"\n", 1, Backend::sqlite, "",
     "store.conf: line 2: unknown name color, ignored"},
    {"no_conninfo", "backend=\"postgresql\"\n", 0, Backend::sqlite, "",
     "needs conninfo=\"...\""},
    {"empty_conninfo", "backend=\"postgresql\"\nconninfo=\"\"\n", 0, Backend::sqlite, "",
     "needs conninfo=\"...\""},
    {"password", "backend=\"postgresql\"\nconninfo=\"host=db password=secret\"\n", 0,
     Backend::sqlite, "", "conninfo holds a password"},
    {"password_in_uri", "backend=\"postgresql\"\nconninfo=\"postgresql://u:secret@db/v\"\n", 0,
     Backend::sqlite, "", "conninfo holds a password"},
    {"bad_conninfo", "backend=\"postgresql\"\nconninfo=\"host\"\n", 0, Backend::sqlite, "",
     "conninfo is not a libpq connection string"},
    {"unknown_backend", "backend=\"mysql\"\n", 0, Backend::sqlite, "",
     "unknown backend \"mysql\""},
    {"not_an_assignment", "backend \"sqlite\"\n", 0, Backend::sqlite, "",
     "line 1 is not name=\"value\""},
    {"unclosed_quote", "conninfo=\"host=db\n", 0, Backend::sqlite, "",
     "line 1 is not name=\"value\""},
    {"text_after_value", "backend=\"sqlite\" x\n", 0, Backend::sqlite, "",
     "line 1 is not name=\"value\""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// A failure then shows the row's name instead of the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class StoreConfContent : public vtest::TempRoot, public ::testing::WithParamInterface<Case> {};

TEST_P(StoreConfContent, ReadsOrRefuses) {
  const Case &c = GetParam();
  write_file(kStoreConfFile, c.text, 0600);
  StoreConf conf;
  // A marker that tells the two outcomes apart: a refused read must leave it alone, while a
  // successful one must replace it, even with the empty string that the sqlite rows expect.
  conf.conninfo = "unchanged";
  // Fatal on a mismatch, because the checks below pick their branch by c.ok and would only add
  // misleading failures.
  ASSERT_EQ(store_conf_read(&conf), c.ok) << ::testing::PrintToString(vtest::log_texts());
  if (c.ok) {
    EXPECT_EQ(conf.backend, c.backend);
    EXPECT_EQ(conf.conninfo, c.conninfo);
  } else {
    EXPECT_EQ(conf.conninfo, "unchanged");
  }
  // A null log demands complete silence. Otherwise exactly one line must contain the text, and
  // other lines are tolerated.
  if (c.log == nullptr)
    EXPECT_TRUE(vtest::logs().empty()) << ::testing::PrintToString(vtest::log_texts());
  else
    EXPECT_EQ(vtest::count_logs(c.log), 1u) << ::testing::PrintToString(vtest::log_texts());
  // A password never reaches the log.
  EXPECT_EQ(vtest::count_logs("secret"), 0u);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StoreConfContent, ::testing::ValuesIn(kCases),
                         [](const auto &test) { return std::string(test.param.name); });

class StoreConfFile : public vtest::TempRoot {};

TEST_F(StoreConfFile, AbsentMeansTheSqliteFile) {
  StoreConf conf;
  // Starts from the other backend, so the test passes only if the read really sets sqlite and does
  // not just leave a default in place.
  conf.backend = Backend::postgresql;
  EXPECT_EQ(store_conf_read(&conf), 1);
  EXPECT_EQ(conf.backend, Backend::sqlite);
  EXPECT_TRUE(vtest::logs().empty());
}

TEST_F(StoreConfFile, RefusesAFileOthersMayWrite) {
  const char *pg = "backend=\"postgresql\"\nconninfo=\"host=db\"\n";
  // Write permission for the group alone, for others alone, and for both, so that a check missing
  // either bit is caught.
  for (int mode : {0620, 0602, 0666}) {
    write_file(kStoreConfFile, pg, mode);
    // Without this the lines of earlier modes would add up and the count of 1 would fail from the
    // second round on.
    vtest::clear_logs();
    StoreConf conf;
    EXPECT_EQ(store_conf_read(&conf), 0) << std::oct << mode;
    EXPECT_EQ(vtest::count_logs("must belong to root and be writable by nobody else"), 1u);
  }
  // The same text with 0644 is accepted, which shows that the mode caused the refusals above and
  // that being readable by everyone is no reason to refuse.
  write_file(kStoreConfFile, pg, 0644);
  StoreConf conf;
  EXPECT_EQ(store_conf_read(&conf), 1);
  EXPECT_EQ(conf.backend, Backend::postgresql);
}

TEST_F(StoreConfFile, RefusesAFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  // Text and mode are both acceptable here, which leaves the owner as the only ground for refusal.
  write_file(kStoreConfFile, "backend=\"sqlite\"\n", 0644);
  ASSERT_EQ(chown(path(kStoreConfFile).c_str(), 65534, 65534), 0);
  StoreConf conf;
  EXPECT_EQ(store_conf_read(&conf), 0);
  EXPECT_EQ(vtest::count_logs("must belong to root"), 1u);
}

TEST_F(StoreConfFile, RefusesWhatIsNotAFile) {
  // Puts a directory where the file belongs; -p also makes the parents that the temporary root may
  // lack.
  ASSERT_EQ(std::system(("mkdir -p '" + path(kStoreConfFile) + "'").c_str()), 0);
  StoreConf conf;
  EXPECT_EQ(store_conf_read(&conf), 0);
  EXPECT_EQ(vtest::count_logs("not a regular file"), 1u);
}

}  // namespace
