// SPDX-License-Identifier: MIT
// The real platform layer against a temporary root: settings files and their
// lock, error codes, string tables, user records, the host name,
// notifications and mail.
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <sched.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "descendants.h"
#include "layer.h"
#include "nss_files.h"
#include "peltoplatform.h"
#include "root.h"
#include "test_support.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Host paths as callers of the platform layer name them. The calls get them unchanged and map them
// below VARNEX_ROOT; a check with a plain system call such as stat must put them through path()
// first, or it would look at the machine's own files.
constexpr char kSettings[] = "/etc/peltoinfo.conf";
constexpr char kNotifyLog[] = "/var/log/peltonotify.log";
// A tag that has a text of its own for both the log and the mail. Tests of the fallback text use a
// tag without one, such as "SomeOtherTag".
constexpr char kTag[] = "VarnexUntrustLock";

// Takes a real path, not a host path. The mask keeps the permission, setuid, setgid and sticky
// bits and drops the file type, so the result compares directly with values such as 0640. If stat
// fails, the expectation is recorded and the zeroed struct gives mode 0.
mode_t mode_of(const std::string &real) {
  struct stat st {};
  EXPECT_EQ(stat(real.c_str(), &st), 0) << real;
  return st.st_mode & 07777;
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none. Only '\n' is removed, so a stray '\r' stays visible to the tests.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A string table that frees itself.
struct Table {
  // One Table owns one pointer. Hand it on by reference or as &table.t, since a copy would hold
  // the same pointer and free it a second time.
  PLIBCSzHash *t = PLIBCSzHashAlloc(512);
  Table() { EXPECT_NE(t, nullptr); }
  ~Table() { PLIBCSzHashFree(t); }
  void set(const char *key, const char *value) {
    EXPECT_EQ(PLIBCSzHashSetValue(&t, key, value), 0) << key;
  }
  // Gives null for a key that was never set, so a test can tell an absent key from an empty value.
  const char *get(const char *key) const { return PLIBCSzHashGetValue(&t, key); }
};

// -------------------------------------------------------------------- root

// A tree VARNEX_ROOT may name, and one whose owner or modes let someone else
// steer the process that follows it.
struct RootCase {
  const char *name;
  // Prepares the tree below the test's own directory; gives VARNEX_ROOT.
  std::string (*prepare)(const std::string &dir);
  bool honoured;
  // Only a fragment of the reason, because the path in front of it changes with the test's
  // directory: "/r is writable by group or others" matches whatever directory holds r. The same
  // fragment must appear in host_root().ignored and in the log line.
  const char *why;  // the reason logged when it is not
  // Set on the rows that chown to another user, which an ordinary user may not do; the test skips
  // them then.
  bool needs_root = false;
};

// The mode is set by chmod because mkdir filters its mode through the umask. Under umask 022,
// mkdir with 0770 would make a 0750 directory, and the row meant to be group-writable would test
// nothing.
std::string sub(const std::string &dir, const char *name, mode_t mode) {
  std::string path = dir + "/" + name;
  EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
  return path;
}

// Must stay above kRootCases: namespace-scope variables of one source file are initialised in
// order, and the sticky-ancestor row reads this value while the table is built.
const bool kRunAsRoot = geteuid() == 0;

// Each row has one flaw at most, so a refusal can only come from what the row is named for. The
// sticky ancestor has two outcomes: made by root it is accepted as /tmp would be, made by an
// ordinary user it is refused as writable by others.
const RootCase kRootCases[] = {
    {"OwnPrivateDirectory", [](const std::string &d) { return d; }, true, ""},
    {"GroupWritable", [](const std::string &d) { return sub(d, "r", 0770); }, false,
     "/r is writable by group or others"},
    {"OthersWritable", [](const std::string &d) { return sub(d, "r", 0757); }, false,
     "/r is writable by group or others"},
    // Only above the root: anyone could make var/lib in a sticky root.
    {"StickyItself", [](const std::string &d) { return sub(d, "r", 01777); }, false,
     "/r is writable by group or others"},
    {"AncestorGroupWritable",
     [](const std::string &d) { return sub(sub(d, "a", 0775), "r", 0700); }, false,
     "/a is writable by group or others"},
    // As /tmp is: no one else may rename or remove what is ours in it.
    {"AncestorStickyOfRoot",
     [](const std::string &d) { return sub(sub(d, "a", 01777), "r", 0700); }, kRunAsRoot,
     kRunAsRoot ? "" : "/a is writable by group or others"},
    {"LinkToOwnDirectory",
     [](const std::string &d) {
       // The link is accepted for what it leads to. The expected path is built from the canonical
       // form, so it lies below /real and not below /link.
       sub(d, "real", 0700);
       EXPECT_EQ(symlink((d + "/real").c_str(), (d + "/link").c_str()), 0);
       return d + "/link";
     },
     true, ""},
    {"Missing", [](const std::string &d) { return d + "/none"; }, false,
     "cannot resolve it: No such file or directory"},
    {"NotADirectory",
     [](const std::string &d) {
       // The unnamed stream is destroyed at the end of the statement, which closes the file, so it
       // exists with its content before the path is returned.
       std::ofstream(d + "/file") << "x";
       return d + "/file";
     },
     false, "/file is not a directory"},
    {"OwnedByAnother",
     [](const std::string &d) {
       // Mode 0755 passes the check on modes, which leaves the owner as the only reason to refuse.
       std::string r = sub(d, "r", 0755);
       EXPECT_EQ(chown(r.c_str(), 65534, 65534), 0);
       return r;
     },
     false, "/r is owned by uid 65534, neither root nor the effective user", true},
    {"AncestorOwnedByAnother",
     [](const std::string &d) {
       // The directory is given away before r is made in it, so r itself still belongs to root
       // with mode 0700 and only the ancestor is at fault.
       std::string a = sub(d, "a", 0755);
       EXPECT_EQ(chown(a.c_str(), 65534, 65534), 0);
       return sub(a, "r", 0700);
     },
     false, "/a is owned by uid 65534", true},
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name;
// without it a failure would show the struct as raw bytes.
void PrintTo(const RootCase &c, std::ostream *os) { *os << c.name; }

class PlatformRoot : public vtest::TempRoot, public ::testing::WithParamInterface<RootCase> {};

TEST_P(PlatformRoot, HonouredOnlyWhenNoOneElseCanChangeTheTree) {
  const RootCase &c = GetParam();
  if (c.needs_root && !kRunAsRoot) GTEST_SKIP() << "needs root to give a directory away";
  std::string root = c.prepare(root_);
  // Replaces whatever value the fixture left, so this must come after prepare has built the tree
  // and before the first platform call of the test.
  setenv("VARNEX_ROOT", root.c_str(), 1);
  // canonical() throws for a path that does not exist, as in the "Missing" row, so it is evaluated
  // only for an honoured root. A refused root means falling back to the plain host path, not to an
  // error.
  std::string expected =
      c.honoured ? std::filesystem::canonical(root).string() + kSettings : kSettings;
  // Asked twice on purpose: the second answer must equal the first, and the check on the log below
  // then shows that a refused value is reported once and not on each call.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(varnex::host_path(kSettings), expected);
  if (c.honoured) {
    EXPECT_TRUE(vtest::logs().empty());
    return;
  }
  EXPECT_THAT(varnex::host_root().ignored, HasSubstr(c.why));
  EXPECT_THAT(vtest::log_texts(),
              ElementsAre(::testing::AllOf(::testing::StartsWith("root:"),
                                           HasSubstr("VARNEX_ROOT " + root + " ignored: "),
                                           HasSubstr(c.why))))
      << "logged once for the value";
}

INSTANTIATE_TEST_SUITE_P(Platform, PlatformRoot, ::testing::ValuesIn(kRootCases),
                         [](const auto &test) { return std::string(test.param.name); });

// ---------------------------------------------------------------- settings

struct EditCase {
  const char *name;
  // An empty string is not the same as nullopt: it writes a file of zero bytes, while nullopt
  // leaves the file out altogether.
  std::optional<std::string> before;  // nullopt: no file
  const char *key;
  const char *value;  // null: remove the key
  // The whole file, byte for byte; nullopt means that no file may exist after the call.
  std::optional<std::string> after;
};

// The writer keeps bytes it has no reason to touch: an unterminated last line stays unterminated
// when another line is replaced. Only appending adds the missing newline, so a="1" without one
// becomes a="1", newline, varnex="yes", newline. Of duplicate keys the first line takes the new
// value and the rest go. Lines that the reader does not take for the key, such as varnex = "yes"
// with blanks around the sign, survive a removal.
const EditCase kEditCases[] = {
    {"SetReplacesOnlyItsLine",
     "# comment\nother=\"1\"\nnot a setting\nvarnex=\"no\"\n\n  spaced = \"x\"\nlast=\"z\"",
     "varnex", "yes",
     "# comment\nother=\"1\"\nnot a setting\nvarnex=\"yes\"\n\n  spaced = \"x\"\nlast=\"z\""},
    {"SetAppendsAfterUnterminatedLastLine", "a=\"1\"", "varnex", "yes",
     "a=\"1\"\nvarnex=\"yes\"\n"},
    {"SetCreatesMissingFile", std::nullopt, "varnex", "yes", "varnex=\"yes\"\n"},
    {"SetKeepsQuotesInValue", "", "q", "say \"hi\"", "q=\"say \"hi\"\"\n"},
    {"SetFoldsDuplicatesIntoFirst", "varnex=\"no\"\nx=\"1\"\nvarnex=\"maybe\"\n", "varnex", "yes",
     "varnex=\"yes\"\nx=\"1\"\n"},
    {"RemoveDropsEveryLineOfKey", "varnex=\"yes\"\nb=\"2\"\nbroken=\nvarnex=\"no\"\n", "varnex",
     nullptr, "b=\"2\"\nbroken=\n"},
    {"RemoveKeepsLookAlikeKeys",
     "varnexx=\"yes\"\nVARNEX=\"yes\"\n# varnex=\"yes\"\nvarnex = \"yes\"\nvarnex=\"yes\"#on\n",
     "varnex", nullptr,
     "varnexx=\"yes\"\nVARNEX=\"yes\"\n# varnex=\"yes\"\nvarnex = \"yes\"\nvarnex=\"yes\"#on\n"},
    // Every line a reader takes for the key goes, or the switch stays on.
    {"RemoveDropsEveryFormReadAsTheKey",
     " varnex=\"yes\"\r\nkept=\"1\"\nvarnex=yes # on\n\tvarnex='yes'\n", "varnex", nullptr,
     "kept=\"1\"\n"},
    {"SetReplacesAnUnquotedLine", "varnex=no # off\r\n", "varnex", "yes", "varnex=\"yes\"\n"},
    {"RemoveFromMissingFileCreatesNothing", std::nullopt, "varnex", nullptr, std::nullopt},
};

void PrintTo(const EditCase &c, std::ostream *os) { *os << c.name; }

class PlatformSettingsEdit : public vtest::TempRoot,
                             public ::testing::WithParamInterface<EditCase> {};

TEST_P(PlatformSettingsEdit, ChangesOnlyTheKeysLines) {
  const EditCase &c = GetParam();
  if (c.before) write_file(kSettings, *c.before);
  // A null value selects removal. Success is any result that is not negative, and it includes
  // removing a key from a file that does not exist.
  int rc = c.value ? PLIBCFileSetKeyValue(kSettings, c.key, c.value, 0)
                   : PLIBCFileRemoveKey(kSettings, c.key);
  EXPECT_GE(rc, 0);
  // Fatal, so that the content is compared only when the file's presence is as expected. For the
  // row without an after text, absence is the whole check.
  ASSERT_EQ(exists(kSettings), c.after.has_value());
  if (c.after) {
    EXPECT_EQ(read_file(kSettings), *c.after);
  }
}

INSTANTIATE_TEST_SUITE_P(Platform, PlatformSettingsEdit, ::testing::ValuesIn(kEditCases),
                         [](const auto &test) { return std::string(test.param.name); });

using PlatformSettings = vtest::TempRoot;

// Read as a shell reading the file would take each line.
TEST_F(PlatformSettings, CheckReadsLinesAsAShellWould) {
  // A comment needs white space before its '#': varnex="yes" # on reads as yes, while
  // varnex="yes"#on does not. White space after the value and a trailing '\r' are dropped, but a
  // blank inside the quotes belongs to the value. Case counts in both key and value, and a value
  // pieced together from bare and quoted parts is not accepted.
  const struct {
    const char *line;
    bool on;
  } cases[] = {
      {"varnex=\"yes\"", true},     {"varnex=\"yes\" ", true},     {"varnex=\"yes\"\r", true},
      {"varnex=yes", true},         {"varnex=\"yes\" # on", true}, {"  varnex='yes'\t", true},
      {"varnex=yes\t# on\r", true}, {"varnex=\"yes\"#on", false},  {"varnex=\"yes \"", false},
      {"varnex=\"YES\"", false},    {"varnex = \"yes\"", false},   {"#varnex=\"yes\"", false},
      {"varnex=\"yes", false},      {"varnex=yes no", false},      {"varnex=ye\"s\"", false},
      {"Varnex=\"yes\"", false},    {"varnexx=\"yes\"", false},    {"varnex=\"no\" # yes", false},
  };
  for (const auto &c : cases) {
    // Another setting comes first, so the key has to be found on a later line and not just at the
    // start of the file.
    write_file(kSettings, std::string("other=\"1\"\n") + c.line + "\n");
    EXPECT_EQ(PLIBCFileCheckKeyValue(kSettings, "varnex", "yes", 0) != 0, c.on) << c.line;
  }
  // The writer puts inner quotes in as they are, so the reader must take the outermost pair:
  // q="say "hi"" gives say "hi". Of two lines for one key the first counts, which agrees with the
  // writer folding duplicates into the first line. A key without a value equals the empty string,
  // but a key that is absent does not.
  write_file(kSettings, "q=\"say \"hi\"\"\nempty=\"\"\nbare=\ndup=\"first\"\ndup=\"second\"\n");
  EXPECT_NE(PLIBCFileCheckKeyValue(kSettings, "q", "say \"hi\"", 0), 0) << "as the writer wrote it";
  EXPECT_NE(PLIBCFileCheckKeyValue(kSettings, "empty", "", 0), 0);
  EXPECT_NE(PLIBCFileCheckKeyValue(kSettings, "bare", "", 0), 0);
  EXPECT_NE(PLIBCFileCheckKeyValue(kSettings, "dup", "first", 0), 0);
  EXPECT_EQ(PLIBCFileCheckKeyValue(kSettings, "dup", "second", 0), 0);
  EXPECT_EQ(PLIBCFileCheckKeyValue(kSettings, "absent", "", 0), 0);
}

TEST_F(PlatformSettings, MissingFileHoldsNoKey) {
  EXPECT_EQ(PLIBCFileCheckKeyValue(kSettings, "varnex", "yes", 0), 0);
  EXPECT_EQ(PLIBCFileCheckKeyValue(kSettings, "varnex", "", 0), 0);
  EXPECT_FALSE(exists(kSettings));
}

TEST_F(PlatformSettings, ReplaceIsAtomicAndKeepsMode) {
  // 0640 differs from the 0644 a new settings file gets, so a rewrite that forgot to copy the old
  // mode would show.
  write_file(kSettings, "a=\"1\"\n", 0640);
  struct stat before {};
  ASSERT_EQ(stat(path(kSettings).c_str(), &before), 0);

  ASSERT_GE(PLIBCFileSetKeyValue(kSettings, "varnex", "yes", 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(path(kSettings).c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // A new inode proves that a second file was renamed over the first. A reader that has the old
  // file open keeps its complete old content, and one that opens later gets the complete new
  // content.
  EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place instead of renamed over";
  ASSERT_GE(PLIBCFileRemoveKey(kSettings, "a"), 0);
  EXPECT_EQ(mode_of(path(kSettings)), 0640u);
  EXPECT_EQ(read_file(kSettings), "varnex=\"yes\"\n");

  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path("/etc")))
    names.push_back(entry.path().filename());
  // The exact list also shows that the set and remove calls make no lock file; locking is a
  // separate call.
  EXPECT_THAT(names, ElementsAre("peltoinfo.conf")) << "a temporary file was left behind";
}

// A writer killed before its rename leaves its temporary file; the next one
// removes it, but not one a live writer still holds, nor the administrator's.
TEST_F(PlatformSettings, WriterRemovesTemporaryFilesOfKilledWriters) {
  write_file(kSettings, "a=\"1\"\n");
  // One name per rule: the first has the temporary file's pattern and no holder, so it goes.
  // "Live01" has the pattern but is locked below. "Ab3xY" is one character short of the pattern,
  // "backup" lacks it, and the last belongs to another file.
  for (const char *name : {"peltoinfo.conf.tmp.Ab3xYz", "peltoinfo.conf.tmp.Live01",
                           "peltoinfo.conf.backup", "peltoinfo.conf.tmp.Ab3xY", "other.tmp.Ab3xYz"})
    write_file(std::string("/etc/") + name, "left over");
  int live = open(path("/etc/peltoinfo.conf.tmp.Live01").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  // A flock lock belongs to the open file description, so a writer that opens the file anew is
  // refused it even within this process. That lets the test play the live writer without a second
  // process.
  ASSERT_EQ(flock(live, LOCK_EX), 0);

  ASSERT_GE(PLIBCFileSetKeyValue(kSettings, "varnex", "yes", 0), 0);
  // Closing drops the lock, so it must wait until the write has made its decision about the file.
  close(live);
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path("/etc")))
    names.push_back(entry.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "peltoinfo.conf", "peltoinfo.conf.tmp.Live01", "peltoinfo.conf.backup",
                         "peltoinfo.conf.tmp.Ab3xY", "other.tmp.Ab3xYz"));
  EXPECT_EQ(read_file(kSettings), "a=\"1\"\nvarnex=\"yes\"\n");
}

TEST_F(PlatformSettings, FirstWriteCreatesDirectoryAndFile0644) {
  mode_t old_mask = umask(077);  // the mode must not depend on the caller's umask
  int rc = PLIBCFileSetKeyValue(kSettings, "varnex", "yes", 0);
  // Restored before the assertion, because the umask belongs to the whole process and a failed
  // assertion would leave the test with 077 still set. With that mask applied, 0644 would have
  // come out as 0600.
  umask(old_mask);
  ASSERT_GE(rc, 0);
  EXPECT_EQ(mode_of(path(kSettings)), 0644u);
  EXPECT_NE(PLIBCFileCheckKeyValue(kSettings, "varnex", "yes", 0), 0);
}

TEST_F(PlatformSettings, RefusesWhatWouldCorruptTheFile) {
  const std::string before = "a=\"1\"\n";
  write_file(kSettings, before);
  // A newline would start another setting, and a '=' in the key would move the split between key
  // and value. The last row shows the subtle case: written out it is k="a" # b", which reads back
  // as the value a followed by a comment.
  struct {
    const char *key, *value;
  } bad[] = {{"k", "two\nlines"}, {"k", "cr\r"},   {"k=x", "v"},   {"", "v"},
             {"k\n", "v"},        {nullptr, "v"},  {"k", nullptr}, {"k k", "v"},
             {"#k", "v"},         {"k", "a\" # b"}};  // the last three would not read back
  for (const auto &b : bad) {
    // Clears the code that the previous row left, so that each refusal has to set
    // PLIBC_ERR_INVALID itself.
    PLIBCErrSetEx(0, "test", __LINE__);
    EXPECT_LT(PLIBCFileSetKeyValue(kSettings, b.key, b.value, 0), 0) << (b.key ? b.key : "null");
    EXPECT_EQ(PLIBCErrGet(), PLIBC_ERR_INVALID);
  }
  EXPECT_LT(PLIBCFileSetKeyValue("etc/relative.conf", "k", "v", 0), 0);
  EXPECT_LT(PLIBCFileRemoveKey(kSettings, "a=1"), 0);
  EXPECT_EQ(read_file(kSettings), before);
}

TEST_F(PlatformSettings, UnreadableFileIsNotReplaced) {
  // A directory in the file's place cannot be read even by root, whereas a file with mode 000
  // could be. The writer must report the failure and not treat the settings as empty, which would
  // replace them with the one new key.
  ASSERT_EQ(std::filesystem::create_directories(path(kSettings)), true);
  EXPECT_LT(PLIBCFileSetKeyValue(kSettings, "varnex", "yes", 0), 0);
  EXPECT_EQ(PLIBCErrGet(), PLIBC_ERR_FILE_IO);
  EXPECT_LT(PLIBCFileRemoveKey(kSettings, "varnex"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(path(kSettings)));
}

// -------------------------------------------------------------------- lock

struct LockCase {
  const char *name;
  // The first lock is held by the test's main thread and the second is asked for by another
  // thread, both without waiting.
  int held, wanted;
  bool granted;
};

const LockCase kLockCases[] = {
    {"SharedWithShared", PLIBC_LOCK_SHARED, PLIBC_LOCK_SHARED, true},
    {"SharedBlocksExclusive", PLIBC_LOCK_SHARED, PLIBC_LOCK_EXCLUSIVE, false},
    {"ExclusiveBlocksShared", PLIBC_LOCK_EXCLUSIVE, PLIBC_LOCK_SHARED, false},
    {"ExclusiveBlocksExclusive", PLIBC_LOCK_EXCLUSIVE, PLIBC_LOCK_EXCLUSIVE, false},
};

void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }

class PlatformLockPair : public vtest::TempRoot, public ::testing::WithParamInterface<LockCase> {};

TEST_P(PlatformLockPair, SecondThreadGetsOnlyACompatibleLock) {
  const LockCase &c = GetParam();
  // The lock file has to exist first. Without it a shared lock succeeds without locking anything,
  // and the "SharedBlocksExclusive" row would be granted.
  write_file("/etc/peltoinfo.conf.lock", "");
  ASSERT_GE(PLIBCFileLock(c.held, 0), 0);
  int rc = 0, err = 0;
  // The error code is kept per thread, so it is copied out inside the thread that made the call.
  // The immediate join makes the plain variables readable afterwards without a race.
  std::thread([&] {
    rc = PLIBCFileLock(c.wanted, 0);
    err = PLIBCErrGet();
    if (rc >= 0) PLIBCFileUnlock(PLIBC_LOCK_RELEASE);
  }).join();
  if (c.granted) {
    EXPECT_GE(rc, 0);
  } else {
    EXPECT_LT(rc, 0);
    EXPECT_EQ(err, PLIBC_ERR_LOCK_TIMEOUT);
  }
  // Must succeed even when the other thread has taken and released a shared lock of its own in
  // between: one thread's unlock does not release another's lock.
  EXPECT_GE(PLIBCFileUnlock(PLIBC_LOCK_RELEASE), 0);
}

INSTANTIATE_TEST_SUITE_P(Platform, PlatformLockPair, ::testing::ValuesIn(kLockCases),
                         [](const auto &test) { return std::string(test.param.name); });

using PlatformLock = vtest::TempRoot;

TEST_F(PlatformLock, WaitsUpToTheTimeoutThenFails) {
  ASSERT_GE(PLIBCFileLock(PLIBC_LOCK_EXCLUSIVE, 0), 0);
  int rc = 0, err = 0;
  auto start = std::chrono::steady_clock::now();
  std::thread([&] {
    // The timeout is in seconds. The wait must last at least the one second asked for; the upper
    // limit of five is loose so that a busy machine does not fail the test.
    rc = PLIBCFileLock(PLIBC_LOCK_EXCLUSIVE, 1);
    err = PLIBCErrGet();
  }).join();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(rc, 0);
  EXPECT_EQ(err, PLIBC_ERR_LOCK_TIMEOUT);
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 5s);
  PLIBCFileUnlock(PLIBC_LOCK_RELEASE);
}

// Whether thread tid of this process is asleep in clock_nanosleep: the
// lock's waiter sleeps only after a refused attempt.
bool asleep(pid_t tid) {
  // The kernel starts this file with the number of the system call the thread is blocked in. For a
  // running thread it holds the word "running", which does not parse as a number, so the answer is
  // false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return in >> nr && nr == SYS_clock_nanosleep;
}

TEST_F(PlatformLock, WaiterGetsTheLockOnceReleased) {
  ASSERT_GE(PLIBCFileLock(PLIBC_LOCK_EXCLUSIVE, 0), 0);
  int rc = -1;
  // Atomic because the waiter writes it while the main thread polls it; 0 means that the waiter
  // has not started yet. rc can be a plain int, since it is read only after the join.
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    rc = PLIBCFileLock(PLIBC_LOCK_EXCLUSIVE, 5);
    if (rc >= 0) PLIBCFileUnlock(PLIBC_LOCK_RELEASE);
  });
  // Released once the waiter has been refused and waits.
  while (tid == 0 || !asleep(tid)) std::this_thread::yield();
  // The waiter has up to five seconds from its own start to notice the release, so the outcome
  // does not depend on an exact moment.
  PLIBCFileUnlock(PLIBC_LOCK_RELEASE);
  waiter.join();
  EXPECT_GE(rc, 0);
}

TEST_F(PlatformLock, ExcludesAnotherProcess) {
  // Two pipes keep the processes in step: through ready the child reports whether it holds the
  // lock, through done the parent lets it exit. Neither side relies on sleeping.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child never unlocks. It ends with the lock held, which makes the parent's last lock
    // attempt a test of the kernel's release when a process exits.
    char c = PLIBCFileLock(PLIBC_LOCK_EXCLUSIVE, 5) >= 0 ? 'y' : 'n';
    // _exit leaves without running the destructors and exit handlers copied from the test process.
    // Status 2 makes a broken pipe visible in the parent's check for 0.
    if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_LT(PLIBCFileLock(PLIBC_LOCK_SHARED, 0), 0);
  EXPECT_EQ(PLIBCErrGet(), PLIBC_ERR_LOCK_TIMEOUT);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_GE(PLIBCFileLock(PLIBC_LOCK_SHARED, 0), 0) << "the child's exit released it";
  PLIBCFileUnlock(PLIBC_LOCK_RELEASE);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// Readers create nothing: without a lock file no writer ever ran, and
// writers replace the settings file atomically. The first writer makes it.
TEST_F(PlatformLock, ASharedLockCreatesNothingAndTheFirstExclusiveMakesTheFile) {
  // Succeeds although even the directory is missing. The call still counts as held: the first
  // unlock works and the second one fails.
  ASSERT_GE(PLIBCFileLock(PLIBC_LOCK_SHARED, 0), 0);
  EXPECT_FALSE(exists("/etc"));
  EXPECT_GE(PLIBCFileUnlock(PLIBC_LOCK_RELEASE), 0);
  EXPECT_LT(PLIBCFileUnlock(PLIBC_LOCK_RELEASE), 0) << "released already";
  ASSERT_GE(PLIBCFileLock(PLIBC_LOCK_EXCLUSIVE, 0), 0);
  EXPECT_TRUE(exists("/etc/peltoinfo.conf.lock"));
  EXPECT_GE(PLIBCFileUnlock(PLIBC_LOCK_RELEASE), 0);
  ASSERT_GE(PLIBCFileLock(PLIBC_LOCK_SHARED, 0), 0);  // from now on a real lock
  // The same shared lock that locked nothing before the file existed now refuses an exclusive one,
  // so the two halves of the test differ only in the file's presence.
  int rc = 0;
  std::thread([&] { rc = PLIBCFileLock(PLIBC_LOCK_EXCLUSIVE, 0); }).join();
  EXPECT_LT(rc, 0);
  EXPECT_GE(PLIBCFileUnlock(PLIBC_LOCK_RELEASE), 0);
}

// Root would otherwise create a file wherever the link points.
TEST_F(PlatformLock, RefusesALinkInPlaceOfTheLockFile) {
  // Makes the directory the link points into, so that creating the target would be possible;
  // otherwise its absence at the end would prove nothing. The settings file is written for the
  // same reason: it brings /etc into being for the link.
  write_file("/elsewhere/.keep", "");
  write_file(kSettings, "");
  ASSERT_EQ(symlink(path("/elsewhere/made").c_str(), path("/etc/peltoinfo.conf.lock").c_str()), 0);
  EXPECT_LT(PLIBCFileLock(PLIBC_LOCK_EXCLUSIVE, 0), 0);
  EXPECT_EQ(PLIBCErrGet(), PLIBC_ERR_LOCK_IO);
  EXPECT_FALSE(exists("/elsewhere/made"));
}

TEST_F(PlatformLock, RejectsUnknownCodesAndUnheldUnlock) {
  EXPECT_LT(PLIBCFileLock(0x807, 0), 0);
  EXPECT_EQ(PLIBCErrGet(), PLIBC_ERR_INVALID);
  EXPECT_LT(PLIBCFileUnlock(PLIBC_LOCK_RELEASE), 0);
  ASSERT_GE(PLIBCFileLock(PLIBC_LOCK_SHARED, 0), 0);
  // A bad code must fail without touching the lock: the proper release on the next line succeeds
  // only if the lock is still held.
  EXPECT_LT(PLIBCFileUnlock(0x801), 0);
  EXPECT_GE(PLIBCFileUnlock(PLIBC_LOCK_RELEASE), 0);
}

// ------------------------------------------------- state below the root

// Whoever owns or may write the host's state, or a directory on the way to
// it, could swap it: the call that needs it fails and says why.
class PlatformState : public vtest::TempRoot {
 protected:
  // The assertion is fatal only to this helper, which returns early; the calling case goes on.
  // Only root may change an owner, so the test that uses it skips for other users.
  void give_away(const std::string &abs) const {
    ASSERT_EQ(chown(path(abs).c_str(), 5001, 5001), 0) << abs;
  }
};

TEST_F(PlatformState, RefusesStateOthersCouldChange) {
  if (!kRunAsRoot) GTEST_SKIP() << "needs root to give files away";
  // Each spoil makes one thing wrong and leaves the rest acceptable, and call then uses the
  // platform function that depends on it. A call gives true if it worked, so every row expects
  // false.
  const struct {
    const char *name;
    std::function<void()> spoil;
    std::function<bool()> call;  // true when the call did what it was asked
    std::string refused;         // what is refused: a host path
    std::string why;             // the logged reason, a host path in it made real
  } cases[] = {
      {"settings file others may write",
       [this] { write_file(kSettings, "varnex=\"yes\"\n", 0666); },
       [] { return PLIBCFileCheckKeyValue(kSettings, "varnex", "yes", 0) != 0; }, kSettings,
       "group or others may write it"},
      {"settings file a link",
       [this] {
         write_file("/elsewhere/peltoinfo.conf", "varnex=\"yes\"\n");
         write_file("/etc/.keep", "");
         EXPECT_EQ(symlink(path("/elsewhere/peltoinfo.conf").c_str(), path(kSettings).c_str()), 0);
       },
       [] { return PLIBCFileCheckKeyValue(kSettings, "varnex", "yes", 0) != 0; }, kSettings,
       "it is a symbolic link"},
      {"settings directory a user owns",
       [this] {
         // The file itself stays in order and only its directory changes owner, because the owner
         // of a directory can replace the files in it.
         write_file(kSettings, "other=\"1\"\n");
         give_away("/etc");
       },
       [] { return PLIBCFileSetKeyValue(kSettings, "varnex", "yes", 0) >= 0; }, kSettings,
       "/etc is owned by uid 5001, neither root nor the effective user"},
      {"lock file a user owns",
       [this] {
         write_file("/etc/peltoinfo.conf.lock", "");
         give_away("/etc/peltoinfo.conf.lock");
       },
       [] {
         if (PLIBCFileLock(PLIBC_LOCK_EXCLUSIVE, 0) < 0) return false;
         PLIBCFileUnlock(PLIBC_LOCK_RELEASE);
         return true;
       },
       "/etc/peltoinfo.conf.lock", "it is owned by uid 5001, neither root nor the effective user"},
      {"log directory the group may write",
       [this] {
         write_file("/var/log/.keep", "");
         EXPECT_EQ(chmod(path("/var/log").c_str(), 0775), 0);
       },
       [] { return PELTOSysNotifySendNotifiction("SomeTag", nullptr) == 0; }, kNotifyLog,
       "/var/log is writable by group or others"},
      {"log a user owns",
       [this] {
         write_file(kNotifyLog, "", 0600);
         give_away(kNotifyLog);
       },
       [] { return PELTOSysNotifySendNotifiction("SomeTag", nullptr) == 0; }, kNotifyLog,
       "it is owned by uid 5001, neither root nor the effective user"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is torn down and set up again by hand, so each row starts from an empty tree.
    // Without that, the bad owner or mode of one row would still be in place for the next.
    TearDown();
    SetUp();
    c.spoil();
    vtest::clear_logs();
    EXPECT_FALSE(c.call());
    // The log names real paths. A reason that begins with a slash therefore gets the root in
    // front, as the refused path does: "/etc is owned by uid 5001, ..." is looked for as the root
    // followed by that text. The count of one also rules out the same refusal being reported
    // twice.
    EXPECT_EQ(vtest::count_logs("refusing " + path(c.refused) + ": " +
                                (c.why.starts_with("/") ? path(c.why) : c.why)),
              1u)
        << ::testing::PrintToString(vtest::log_texts());
  }
}

// Nothing but a regular file is opened: a FIFO in the log's place would
// hold the caller in open until someone read it.
TEST_F(PlatformState, AFifoInPlaceOfTheNotificationLogIsRefusedWithoutWaiting) {
  write_file("/var/log/.keep", "");
  ASSERT_EQ(mkfifo(path(kNotifyLog).c_str(), 0600), 0);
  // Run in a child so that a blocked open cannot hang the whole test program; SIGALRM's default
  // action ends the child after ten seconds.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a hung open ends here, by SIGALRM
    // The error code and the captured log are checked in the child because both live in its own
    // copy of memory, where the parent cannot see them. Only the exit status travels back.
    const bool refused =
        PELTOSysNotifySendNotifiction("SomeTag", nullptr) < 0 && PLIBCErrGet() == PLIBC_ERR_SEND &&
        vtest::count_logs("refusing " + path(kNotifyLog) + ": it is not a regular file") == 1;
    _exit(refused ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFSIGNALED(status)) << "the call waited on the FIFO";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not refused and logged";
}

// ------------------------------------------------------ errors and tables

TEST(PlatformError, CodeIsPerThread) {
  PLIBCErrSetEx(0x1234, "test", __LINE__);
  int seen = -1;
  // Looks in both directions: the new thread must start at 0 and not see 0x1234, and its own 0x42
  // must not replace the main thread's code.
  std::thread([&] {
    seen = PLIBCErrGet();
    PLIBCErrSetEx(0x42, "test", __LINE__);
  }).join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(PLIBCErrGet(), 0x1234);
}

TEST(PlatformStrTable, KeepsItsOwnCopiesAndReplacesValues) {
  Table table;
  char key[16] = "%K%", value[16] = "one";
  table.set(key, value);
  // Overwrites the caller's buffers after the set. If the table had kept the pointers, its entry
  // would now be found under "%X%" with the value "two".
  std::strcpy(key, "%X%");
  std::strcpy(value, "two");
  EXPECT_STREQ(table.get("%K%"), "one");
  EXPECT_EQ(table.get("%X%"), nullptr);
  table.set("%K%", "three");
  EXPECT_STREQ(table.get("%K%"), "three");
  EXPECT_LT(PLIBCSzHashSetValue(&table.t, nullptr, "v"), 0);
  EXPECT_LT(PLIBCSzHashSetValue(&table.t, "k", nullptr), 0);
  // Freeing null must be harmless, as it is with free().
  PLIBCSzHashFree(nullptr);
}

// ------------------------------------------------------ users and host name

struct UserFree {
  // unique_ptr does not call its deleter for a null pointer, so an empty result from a failed
  // look-up needs no special care.
  void operator()(PELTOUser *u) const { PELTOUserFree(u); }
};
using UserPtr = std::unique_ptr<PELTOUser, UserFree>;

::testing::AssertionResult nss_wrapper_loaded() {
  // The symbol is found only if the library was loaded into this process. Without it the look-ups
  // would ask the machine's own account database, and the fixed uids would mean nothing.
  if (dlsym(RTLD_DEFAULT, "nss_wrapper_enabled") != nullptr) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "run with LD_PRELOAD=libnss_wrapper.so (ctest sets it)";
}

// carol's entry outgrows the first lookup buffer; dave's every bound.
[[maybe_unused]] auto *const kNssFiles = ::testing::AddGlobalTestEnvironment(new vtest::NssFiles(
    "alice:x:1500:1600:Alice Liddell:/home/alice:/bin/sh\n"
    "bob:x:1501:1600::/home/bob:/bin/bash\n"
    "carol:x:1502:1600:" +
        std::string(100'000, 'c') + ":/home/carol:/bin/sh\n" +
        "dave:x:1503:1600:" + std::string(2'000'000, 'd') + ":/home/dave:/bin/sh\n",
    "staff:x:1600:\n"));

class PlatformUsers : public vtest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so a missing preload is reported
    // once and clearly instead of as a string of wrong names.
    ASSERT_TRUE(nss_wrapper_loaded());
  }
  // The record for uid, with the call's result in rc_.
  UserPtr lookup(uid_t uid) {
    // Starts as null so that a call that gives no record yields an empty pointer. The result code
    // is kept apart in rc_, since an empty record can mean either an unknown uid or a failed
    // look-up.
    PELTOUser *rec = nullptr;
    rc_ = PELTOUserGetByUID(uid, &rec);
    return UserPtr(rec);
  }
  int rc_ = -1;
};

TEST_F(PlatformUsers, RecordCarriesAccountAndMailAddress) {
  // The line for "alic" checks that a name matches as a whole and not as a prefix, and the line
  // without '=' that a malformed line is passed over and the search goes on.
  write_file("/etc/peltovarnex/mail.conf",
             "# who gets mail\nalic=\"wrong@example.com\"\nbroken line\n"
             "alice=\"alice@example.com\"\nbob=\"\"\n");
  UserPtr alice = lookup(1500);
  EXPECT_EQ(rc_, 0);
  ASSERT_NE(alice, nullptr);
  EXPECT_STREQ(alice->name, "alice");
  EXPECT_STREQ(alice->gecos, "Alice Liddell");
  EXPECT_STREQ(alice->home, "/home/alice");
  EXPECT_STREQ(alice->shell, "/bin/sh");
  EXPECT_EQ(alice->uid, 1500u);
  EXPECT_EQ(alice->gid, 1600u);
  EXPECT_STREQ(alice->mail, "alice@example.com");

  UserPtr bob = lookup(1501);
  EXPECT_EQ(rc_, 0);
  ASSERT_NE(bob, nullptr);
  EXPECT_STREQ(bob->name, "bob");
  EXPECT_EQ(bob->mail, nullptr) << "an empty address is no address";
}

TEST_F(PlatformUsers, NoMailFileMeansNoAddress) {
  UserPtr alice = lookup(1500);
  ASSERT_NE(alice, nullptr);
  EXPECT_STREQ(alice->name, "alice");
  EXPECT_EQ(alice->mail, nullptr);
}

// The record holds C strings: the address would be cut short at the NUL.
TEST_F(PlatformUsers, AddressWithANulByteIsRefusedAndLogged) {
  // The s suffix makes a std::string of the literal's full length. A plain literal would end at
  // the NUL byte, and the test would write a harmless, shorter address.
  write_file("/etc/peltovarnex/mail.conf",
             "alice=\"alice@example.com\0.evil.example\"\nbob=\"bob@example.com\"\n"s);
  UserPtr alice = lookup(1500);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->mail, nullptr);
  EXPECT_THAT(vtest::log_texts(), ElementsAre(MatchesRegex(
                                      "users:[0-9]+: /etc/peltovarnex/mail.conf: the line of alice "
                                      "holds a NUL byte; refused")));
  // Only the offending line is refused; the other accounts in the same file keep their addresses.
  UserPtr bob = lookup(1501);
  ASSERT_NE(bob, nullptr);
  EXPECT_STREQ(bob->mail, "bob@example.com");
}

// Whoever may write the mail map chooses where lock mail goes: the record
// fails rather than carry an address from it, or no address.
TEST_F(PlatformUsers, AMailMapOthersMayWriteFailsTheLookUp) {
  write_file("/etc/peltovarnex/mail.conf", "alice=\"mallory@example.com\"\n", 0666);
  UserPtr alice = lookup(1500);
  EXPECT_LT(rc_, 0);
  EXPECT_EQ(alice, nullptr);
  EXPECT_EQ(PLIBCErrGet(), PLIBC_ERR_FILE_IO);
  EXPECT_EQ(vtest::count_logs("refusing " + path("/etc/peltovarnex/mail.conf") +
                              ": group or others may write it"),
            1u);
  // The content stays the same and only the mode changes, which shows that the permissions were
  // the reason for the refusal and that they are examined again on the next look-up.
  ASSERT_EQ(chmod(path("/etc/peltovarnex/mail.conf").c_str(), 0644), 0);
  alice = lookup(1500);
  ASSERT_NE(alice, nullptr);
  EXPECT_STREQ(alice->mail, "mallory@example.com");
}

TEST_F(PlatformUsers, UnknownUidGivesNoRecord) {
  EXPECT_EQ(lookup(4242), nullptr);
  EXPECT_EQ(rc_, PELTO_USER_NOT_FOUND);
}

TEST_F(PlatformUsers, LongEntryGrowsTheBufferWithinItsBound) {
  UserPtr carol = lookup(1502);
  EXPECT_EQ(rc_, 0);
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(std::strlen(carol->gecos), 100'000u);
  EXPECT_STREQ(carol->home, "/home/carol");

  // Past the bound the lookup fails; it must not pass for a missing account.
  EXPECT_EQ(lookup(1503), nullptr);
  // A negative result with an error code, unlike PELTO_USER_NOT_FOUND for an unknown uid. Callers
  // rely on the difference: a failed look-up must not be handled as an account that does not
  // exist.
  EXPECT_LT(rc_, 0);
  EXPECT_EQ(PLIBCErrGet(), PLIBC_ERR_USER_SERVICE);
}

// A look-up by name (VarnexGetUid's, the gateway's) goes through the same
// helper and bound.
TEST_F(PlatformUsers, ALookupByNameHasTheSameBound) {
  // The three outcomes are found, failed and missing. The error number is an optional output: two
  // of the calls leave it out, and the failed one reports ERANGE, the system's answer for a buffer
  // that is too small.
  varnex::UserEntry entry;
  EXPECT_EQ(varnex::find_user("carol", &entry), varnex::UserLookup::found);
  EXPECT_EQ(entry.pw.pw_uid, 1502u);
  int error = 0;
  EXPECT_EQ(varnex::find_user("dave", &entry, &error), varnex::UserLookup::failed);
  EXPECT_EQ(error, ERANGE);
  EXPECT_EQ(varnex::find_user("nosuchuser", &entry), varnex::UserLookup::missing);
}

// nss_wrapper stands in for the host name too (NSS_WRAPPER_HOSTNAME).
TEST(PlatformHost, HostnameIsTerminatedAndCutToFit) {
  ASSERT_TRUE(nss_wrapper_loaded());
  // 64 characters, a host name's longest, is one too many for the buffer.
  const std::string longest(64, 'h');
  const struct {
    std::string name, expected;
  } cases[] = {{"host.example", "host.example"},
               {longest.substr(0, 63), longest.substr(0, 63)},
               {longest, longest.substr(0, 63)}};
  for (const auto &c : cases) {
    setenv("NSS_WRAPPER_HOSTNAME", c.name.c_str(), 1);
    auto buf = std::make_unique<char[]>(64);  // on the heap so that ASan sees an overrun
    // Fills the buffer with bytes other than NUL, so that a terminator found afterwards must have
    // been written by the call.
    std::memset(buf.get(), 'x', 64);
    EXPECT_EQ(PELTOLnxGetHostname(buf.get()), 0) << c.name;
    // Fatal, because building a string from an unterminated buffer would read past its end. The
    // longest name shows the cut: 64 characters and a terminator need 65 bytes, so 63 characters
    // are kept.
    ASSERT_NE(std::memchr(buf.get(), '\0', 64), nullptr) << c.name;
    EXPECT_EQ(std::string(buf.get()), c.expected);
  }
  // The environment outlives the test, so the override is removed before another test runs.
  unsetenv("NSS_WRAPPER_HOSTNAME");
}

// ----------------------------------------------------------- notification

class PlatformNotify : public vtest::TempRoot {
 protected:
  // The variables of an account lock, with values easy to spot.
  void set_lock_vars() {
    // The order of these calls matters: ordered_json compares members in sequence, and the record
    // is expected to list the variables in the order they were set.
    vars.set("%USERNAME%", "alice");
    vars.set("%VARNEX_ATTEMPTS%", "17");
    vars.set("%VARNEX_ATTEMPT_MIN%", "43");
    vars.set("%VARNEX_TIME%", "Tue Dec 22 12:30:00 2026\n");  // as ctime gave it
    vars.set("%HOSTNAME%", "host.example");
    vars.set("%VARNEX_FAILED%", "17 failed sign-ins");
    vars.set("%VARNEX_WINDOW%", "43 minutes");
    vars.set("%VARNEX_RHOST%", "2001:db8::17");
    vars.set("%VARNEX_SERVICE%", "sshd");
  }
  std::vector<nlohmann::ordered_json> records() const {
    std::vector<nlohmann::ordered_json> out;
    // Each line must be a complete JSON document by itself. parse throws on anything else, which
    // fails the test that asked for the records.
    for (const auto &line : split_lines(read_file(kNotifyLog)))
      out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }
  Table vars;
};

TEST_F(PlatformNotify, LogsOneLineAndAppendsJsonRecord) {
  set_lock_vars();
  // Brackets the call, so the recorded time can be checked without knowing it exactly, even if a
  // second passes in between.
  long long before = time(nullptr);
  ASSERT_EQ(PELTOSysNotifySendNotifiction(kTag, &vars.t), 0);
  long long after = time(nullptr);

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const auto &rec = recs[0];
  EXPECT_GE(rec.at("time").get<long long>(), before);
  EXPECT_LE(rec.at("time").get<long long>(), after);
  EXPECT_EQ(rec.at("tag"), kTag);
  EXPECT_EQ(rec.at("vars"), (nlohmann::ordered_json{{"%USERNAME%", "alice"},
                                                    {"%VARNEX_ATTEMPTS%", "17"},
                                                    {"%VARNEX_ATTEMPT_MIN%", "43"},
                                                    {"%VARNEX_TIME%", "Tue Dec 22 12:30:00 2026"},
                                                    {"%HOSTNAME%", "host.example"},
                                                    {"%VARNEX_FAILED%", "17 failed sign-ins"},
                                                    {"%VARNEX_WINDOW%", "43 minutes"},
                                                    {"%VARNEX_RHOST%", "2001:db8::17"},
                                                    {"%VARNEX_SERVICE%", "sshd"}}));
  std::string text = rec.at("text");
  for (const char *part :
       {"alice", "host.example", "17", "43", "Tue Dec 22 12:30:00 2026", "2001:db8::17", "sshd"})
    EXPECT_THAT(text, HasSubstr(part));
  EXPECT_THAT(text, Not(HasSubstr("%")));
  // The newline that ends the ctime value must not reach the text: one notice is one line in the
  // log.
  EXPECT_EQ(text.find('\n'), std::string::npos);

  ASSERT_EQ(vtest::logs().size(), 1u);
  EXPECT_EQ(vtest::logs()[0].priority, LOG_AUTHPRIV | LOG_NOTICE);
  // The log line and the record's text are the same string, so whoever reads either one sees the
  // same notice.
  EXPECT_EQ(vtest::logs()[0].text, text);
  EXPECT_EQ(mode_of(path(kNotifyLog)), 0600u);
}

TEST_F(PlatformNotify, SubstitutedValuesAreNotExpandedAgain) {
  set_lock_vars();
  // The value looks like a variable. With one pass over the template it stays %HOSTNAME% in the
  // text; a second pass would turn it into host.example and let a user name pull in other
  // variables.
  vars.set("%USERNAME%", "%HOSTNAME%");
  ASSERT_EQ(PELTOSysNotifySendNotifiction(kTag, &vars.t), 0);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_THAT(recs[0].at("text").get<std::string>(), HasSubstr("%HOSTNAME%"));
}

TEST_F(PlatformNotify, RecordsAppendAndKeepVariablesExactly) {
  vars.set("%A%", "1");
  // A newline inside a value is kept in the record, unlike the one at the end of the ctime value.
  // JSON writes it as an escape, so the record still takes one line of the file and the count of
  // two below holds.
  vars.set("%B%", "quote \" backslash \\ tab \t line\nend é");
  // Setting a key again replaces its value but keeps its place: the record must list %A% with 2
  // ahead of %B%.
  vars.set("%A%", "2");
  ASSERT_EQ(PELTOSysNotifySendNotifiction("SomeOtherTag", &vars.t), 0);
  ASSERT_EQ(PELTOSysNotifySendNotifiction(kTag, &vars.t), 0);

  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const nlohmann::ordered_json expected_vars = {
      {"%A%", "2"}, {"%B%", "quote \" backslash \\ tab \t line\nend é"}};
  for (const auto &rec : recs) EXPECT_EQ(rec.at("vars"), expected_vars);
  EXPECT_EQ(recs[0].at("tag"), "SomeOtherTag");
  // A tag without a text of its own is still recorded. Its text is made of the tag and the
  // variables as key=value.
  std::string untemplated = recs[0].at("text");
  EXPECT_THAT(untemplated, HasSubstr("SomeOtherTag"));
  EXPECT_THAT(untemplated, HasSubstr("%A%=2"));
  EXPECT_EQ(recs[1].at("tag"), kTag);
}

// ------------------------------------------------------------------- mail

struct Mail {
  std::string args, headers, body;
};

class PlatformMail : public PlatformNotify {
 protected:
  // A stand-in sendmail that keeps its arguments and each message it reads.
  void install_sendmail(const std::string &before_reading = "") const {
    // The files are named after the script's path and process id, so two messages never share a
    // file and all land beside the script. The message is first written to a .part file and then
    // renamed, so a .msg file is always complete, with its .args already there. before_reading
    // lets a test add a step ahead of all that.
    write_file("/usr/sbin/sendmail",
               "#!/bin/sh\n" + before_reading +
                   "out=\"$0.$$\"\n"
                   "printf '%s\\n' \"$*\" > \"$out.args\"\n"
                   "cat > \"$out.part\" && mv \"$out.part\" \"$out.msg\"\n",
               0755);
  }
  std::vector<Mail> mails() const {
    std::vector<Mail> out;
    for (const auto &entry : std::filesystem::directory_iterator(path("/usr/sbin"))) {
      std::string name = entry.path().string();
      if (!name.ends_with(".msg")) continue;
      // Turns the real path back into the host path read_file wants, without its ending. With the
      // root "/tmp/r", "/tmp/r/usr/sbin/sendmail.12.msg" has 31 characters; dropping 6 in front
      // and 4 at the end leaves the 21 of "/usr/sbin/sendmail.12".
      std::string base = name.substr(root_.size(), name.size() - root_.size() - 4);
      std::string msg = read_file(base + ".msg");
      // The first blank line ends the headers. If there is none, npos makes the whole message
      // count as headers and the body stays empty.
      auto split = msg.find("\n\n");
      out.push_back({read_file(base + ".args"), msg.substr(0, split),
                     split == std::string::npos ? "" : msg.substr(split + 2)});
    }
    return out;
  }
  // Polls until n mails have arrived, for at most 10 seconds.
  std::vector<Mail> wait_for_mails(size_t n) const {
    // Gives whatever has arrived when the time runs out, so callers must check the number of mails
    // before they use one.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (mails().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return mails();
  }
};

TEST_F(PlatformMail, HandsRenderedMessageToSendmail) {
  install_sendmail();
  set_lock_vars();
  ASSERT_EQ(PELTOMailSendMessageWithoutBlock(kTag, &vars.t, "alice@example.com", 0), 0);
  auto got = wait_for_mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, "-t -oi\n");

  auto headers = split_lines(got[0].headers);
  EXPECT_THAT(headers, ::testing::Contains("To: alice@example.com"));
  auto subject = std::find_if(headers.begin(), headers.end(),
                              [](const std::string &h) { return h.starts_with("Subject: "); });
  ASSERT_NE(subject, headers.end());
  EXPECT_THAT(*subject, HasSubstr("alice"));
  EXPECT_THAT(*subject, HasSubstr("host.example"));
  EXPECT_THAT(*subject, Not(HasSubstr("%")));
  for (const char *part :
       {"alice", "host.example", "17", "43", "Tue Dec 22 12:30:00 2026", "2001:db8::17", "sshd"})
    EXPECT_THAT(got[0].body, HasSubstr(part));
  EXPECT_THAT(got[0].body, Not(HasSubstr("%")));

  // waitpid gives -1 with ECHILD only when the process has no children at all, running or ended.
  // errno is cleared first so that an old value cannot pass for the answer.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left to reap";
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(PlatformMail, CallerDoesNotWaitForSendmail) {
  // sendmail waits for the test to open its pipe; a call that waited for
  // sendmail would return only when the watchdog below gives up on it.
  install_sendmail("read go < \"$0.go\"\n");
  // Made before the call, because the script opens it at once. Opening a FIFO for reading blocks
  // until someone opens it for writing, which holds sendmail back without any timing.
  ASSERT_EQ(mkfifo(path("/usr/sbin/sendmail.go").c_str(), 0600), 0);
  set_lock_vars();
  std::mutex m;
  std::condition_variable cv;
  bool returned = false;
  std::thread release([&] {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers the case where returned is set before this thread starts to wait, since
    // the notification would then be lost. The 60 seconds only matter if the call itself waits for
    // sendmail: the thread then frees it, and the test fails instead of hanging.
    cv.wait_for(lock, 60s, [&] { return returned; });
    std::ofstream(path("/usr/sbin/sendmail.go")) << "go\n";
  });
  ASSERT_EQ(PELTOMailSendMessageWithoutBlock(kTag, &vars.t, "alice@example.com", 0), 0);
  EXPECT_TRUE(mails().empty()) << "the call returned only after sendmail";
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "sendmail is the caller's child";
  EXPECT_EQ(errno, ECHILD);
  {
    std::lock_guard<std::mutex> lock(m);
    returned = true;
  }
  cv.notify_one();
  release.join();
  EXPECT_EQ(wait_for_mails(1).size(), 1u);
}

// The caller may be a setuid program run by anyone: what it hands sendmail
// must not depend on the environment, directory or umask its user chose.
TEST_F(PlatformMail, SendmailRunsWithAFixedEnvironmentFromTheRoot) {
  vtest::Adopter adopter;  // sendmail, let go by the caller, ends here
  // The .done file is written last, so once it exists the three files with the environment,
  // directory and umask are complete.
  write_file("/usr/sbin/sendmail",
             "#!/bin/sh\n"
             "env > \"$0.env\"; pwd > \"$0.cwd\"; umask > \"$0.umask\"\n"
             "cat > /dev/null; : > \"$0.done\"\n",
             0755);
  write_file("/home/mallory/.keep", "");
  set_lock_vars();
  // The environment, directory and umask belong to the whole process, so they are changed in a
  // child and the test program keeps its own.
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    const std::string home = path("/home/mallory");
    // The child starts from nothing, so the list below is its whole environment. VARNEX_ROOT has
    // to be among the values, or the call would look for sendmail outside the test's tree.
    clearenv();
    for (const auto &[name, value] :
         std::vector<std::pair<std::string, std::string>>{{"PATH", home + ":/usr/bin"},
                                                          {"IFS", "/"},
                                                          {"TZ", "Pacific/Kiritimati"},
                                                          {"HOME", home},
                                                          {"MAILRC", home + "/mailrc"},
                                                          {"SENDMAIL", home + "/sm"},
                                                          {"LD_LIBRARY_PATH", home},
                                                          {"VARNEX_ROOT", root_}})
      setenv(name.c_str(), value.c_str(), 1);
    umask(0);
    const bool sent = chdir(home.c_str()) == 0 &&
                      PELTOMailSendMessageWithoutBlock(kTag, &vars.t, "alice@example.com", 0) == 0;
    _exit(sent ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(caller, &status, 0), caller);
  ASSERT_EQ(status, 0);
  adopter.wait_all();
  ASSERT_TRUE(exists("/usr/sbin/sendmail.done")) << "sendmail did not run";
  // PWD is the shell's own, from the directory it started in.
  EXPECT_THAT(split_lines(read_file("/usr/sbin/sendmail.env")),
              ::testing::UnorderedElementsAre("PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PWD=/"));
  EXPECT_EQ(read_file("/usr/sbin/sendmail.cwd"), "/\n");
  EXPECT_EQ(read_file("/usr/sbin/sendmail.umask"), "0022\n");
}

// A setuid caller's real ids are its user's: a sendmail that kept them
// could be killed or traced by that user, and the lock mail with it.
TEST_F(PlatformMail, SendmailOfASetuidCallerHasRootsIdsAndNoGroups) {
  if (!kRunAsRoot) GTEST_SKIP() << "needs root to act as a setuid program";
  vtest::Adopter adopter;
  write_file("/usr/sbin/sendmail",
             // -p: the shell keeps the ids it was started with.
             "#!/bin/sh -p\n"
             "grep -E '^(Uid|Gid|Groups):' /proc/$$/status > \"$0.ids\"\n"
             "cat > /dev/null; : > \"$0.done\"\n",
             0755);
  set_lock_vars();
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    // As a setuid-root program run by uid 5001: real ids 5001, the rest 0.
    const gid_t groups[] = {5001, 5002};
    // Only the real ids change; effective and saved ids stay 0, as for a setuid-root program. The
    // check on getuid makes sure that the child really is in that state before the mail is sent.
    const bool setuid_like = setgroups(2, groups) == 0 && setresgid(5001, 0, 0) == 0 &&
                             setresuid(5001, 0, 0) == 0 && getuid() == 5001;
    _exit(setuid_like && PELTOMailSendMessageWithoutBlock(kTag, &vars.t, "a@example.com", 0) == 0
              ? 0
              : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(caller, &status, 0), caller);
  ASSERT_EQ(status, 0);
  adopter.wait_all();
  ASSERT_TRUE(exists("/usr/sbin/sendmail.done")) << "sendmail did not run";
  // Real, effective, saved and file-system ids; no supplementary group.
  EXPECT_THAT(split_lines(read_file("/usr/sbin/sendmail.ids")),
              ElementsAre("Uid:\t0\t0\t0\t0", "Gid:\t0\t0\t0\t0", MatchesRegex("Groups:\\s*")));
}

// A caller that cannot give sendmail root's ids runs nothing, and says so.
TEST_F(PlatformMail, SendmailIsNotRunWithoutRootsIds) {
  if (!kRunAsRoot) GTEST_SKIP() << "needs root to become another user";
  vtest::Adopter adopter;
  write_file("/usr/sbin/sendmail", "#!/bin/sh\ncat > /dev/null; : > \"$0.done\"\n", 0755);
  // With the path open to the user, a plain access error is ruled out. The failure logged in the
  // child is then "Operation not permitted", the answer to a refused change of ids, and not
  // "Permission denied".
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);  // the user may reach sendmail
  set_lock_vars();
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    // The order is needed: groups first, then the group ids, then the user ids. Once the user ids
    // are 5001 the process no longer has the right to change the others.
    const bool user = setgroups(0, nullptr) == 0 && setresgid(5001, 5001, 5001) == 0 &&
                      setresuid(5001, 5001, 5001) == 0;
    const bool refused = PELTOMailSendMessageWithoutBlock(kTag, &vars.t, "a@example.com", 0) < 0 &&
                         PLIBCErrGet() == PLIBC_ERR_SEND &&
                         vtest::count_logs("cannot start " + path("/usr/sbin/sendmail") +
                                           ": Operation not permitted") == 1;
    _exit(user && refused ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(caller, &status, 0), caller);
  EXPECT_EQ(status, 0) << "not refused and logged";
  // Waits for whatever the caller may have left running before it looks for the .done file;
  // otherwise a late sendmail could be missed.
  adopter.wait_all();
  EXPECT_FALSE(exists("/usr/sbin/sendmail.done")) << "sendmail ran as the user";
}

TEST_F(PlatformMail, LineBreaksInSubstitutedHeaderAreDropped) {
  install_sendmail();
  set_lock_vars();
  vars.set("%USERNAME%", "eve\r\nBcc: evil@example.com");
  ASSERT_EQ(PELTOMailSendMessageWithoutBlock(kTag, &vars.t, "eve@example.com", 0), 0);
  auto got = wait_for_mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].headers, Not(HasSubstr("\r")));
  for (const auto &header : split_lines(got[0].headers)) {
    EXPECT_FALSE(header.starts_with("Bcc:")) << header;
    if (header.starts_with("Subject: ")) {
      EXPECT_THAT(header, HasSubstr("eveBcc: evil@example.com"));
    }
  }
}

// The text of a header value: RFC 2047 encoded words (UTF-8, base64)
// decoded, the folding between them dropped; plain text as it is.
std::string decode_header(const std::string &value) {
  if (!value.starts_with("=?")) return value;
  std::string text;
  // Reading word by word drops the line breaks and blanks between encoded words, which are folding
  // and not part of the text.
  std::istringstream words(value);
  for (std::string word; words >> word;) {
    EXPECT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
    // The prefix takes 10 characters and the ending 2, which is where the 12 comes from: a word of
    // 16 characters holds 4 of base64.
    std::string b64 = word.substr(10, word.size() - 12);
    // Decoded base64 is shorter than its text, so a buffer of the encoded length always has room.
    std::vector<unsigned char> bytes(b64.size());
    size_t n = 0;
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), b64.data(), b64.size(), nullptr, &n,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0)
        << word;
    // A word holds whole characters only.
    if (n > 0) {
      // A UTF-8 continuation byte has the form 10xxxxxx. A word that began with one would have
      // been cut in the middle of a character, and a reader that decodes each word by itself would
      // show garbage.
      EXPECT_NE(bytes[0] & 0xC0, 0x80) << word;
    }
    text.append(reinterpret_cast<const char *>(bytes.data()), n);
  }
  return text;
}

// Each notice's text as its reader gets it: the subject, and the sentences
// that say what happened, from where, until when and what to do.
TEST_F(PlatformMail, TheTextsOfEachNotice) {
  // One set of variables serves all three notices. The counts are 1, so the sentences are checked
  // in the singular, as the caller words them in %VARNEX_FAILED% and %VARNEX_WINDOW%.
  const std::vector<std::pair<std::string, std::string>> account = {
      {"%USERNAME%", "bob"},
      {"%VARNEX_TIME%", "2027-03-01 10:30:00 CET"},
      {"%HOSTNAME%", "h1"},
      {"%VARNEX_FAILED%", "1 failed sign-in"},
      {"%VARNEX_WINDOW%", "1 minute"},
      {"%VARNEX_RHOST%", "192.0.2.7"},
      {"%VARNEX_SERVICE%", "sshd"},
      {"%VARNEX_TOKEN_ID8%", "AbCdEfGh"},
      {"%VARNEX_AGENT%", "Firefox"},
      {"%VARNEX_DEVICE_EVENT%", "trusted"}};
  const struct {
    const char *tag, *subject;
    // The line breaks inside the fragments are part of the check, so rewrapping a notice's text
    // means changing them here too.
    std::vector<std::string> sentences;
  } cases[] = {
      {"VarnexUntrustLock",
       "Subject: Account bob on h1 locked",
       {"your account bob on h1 was locked after 1 failed sign-in\nwithin 1 minute.",
        "The last came from 192.0.2.7 (service sshd).",
        "The account stays locked until 2027-03-01 10:30:00 CET.\n", "change it once you can"}},
      {"VarnexTrustLock",
       "Subject: A device of bob on h1 locked",
       {"your trusted device AbCdEfGh for the account bob on h1",
        "locked after 1 failed sign-in within 1 minute.", "The last came from\n192.0.2.7",
        "until\n2027-03-01 10:30:00 CET.\n", "forget the device", "varnexctl untrust"}},
      {"VarnexNewDevice",
       "Subject: A new device for bob on h1",
       {"a new device AbCdEfGh was trusted for your account bob\non h1",
        "at 2027-03-01 10:30:00 CET, from 192.0.2.7 (Firefox).",
        "If this was not you, someone knows your password", "forget the\ndevice",
        "varnexctl untrust"}},
  };
  for (const auto &[key, value] : account) vars.set(key.c_str(), value.c_str());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tag);
    // Builds the message without starting sendmail, so the text can be checked directly and no
    // process has to be awaited.
    auto message = varnex::plat::mail_message(c.tag, &vars.t, "bob@example.org");
    ASSERT_TRUE(message.has_value());
    auto split = message->find("\n\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_THAT(split_lines(message->substr(0, split)), ::testing::Contains(c.subject));
    std::string body = message->substr(split + 2);
    for (const auto &sentence : c.sentences) EXPECT_THAT(body, HasSubstr(sentence));
    // A percent sign left in the body would mean a variable that the notice names but the caller
    // did not set.
    EXPECT_THAT(body, Not(HasSubstr("%")));
    EXPECT_EQ(body.back(), '\n');
  }
}

TEST_F(PlatformMail, SubjectIsAsciiAndTheBodyDeclaresItsCharset) {
  struct Case {
    const char *name;
    std::string user;
    std::vector<std::string> subject;  // the header's lines; empty: only check the rules
  } cases[] = {
      {"ascii stays plain", "alice", {"Subject: Account alice on host.example locked"}},
      {"utf8 is encoded",
       "\xC3\xA9l\xC3\xA8ve",
       {"Subject: =?UTF-8?B?QWNjb3VudCDDqWzDqHZlIG9uIGhvc3QuZXhhbXBsZSBsb2Nr?=",
        " =?UTF-8?B?ZWQ=?="}},
      {"long text folds between characters", std::string(60, 'x') + "\xC3\xA9\xE2\x82\xAC", {}},
      {"controls and encoded-word markers", "\x1b[31m=?x?q?y?=\x9b", {}},
      {"bytes that are not utf8", "\xff\xfe\x80\x80", {}},
  };
  for (const auto &c : cases) {
    // Sets all the variables again for each row; the next line then replaces the user name alone.
    set_lock_vars();
    vars.set("%USERNAME%", c.user.c_str());
    auto message = varnex::plat::mail_message(kTag, &vars.t, "a@example.com");
    ASSERT_TRUE(message) << c.name;
    auto lines = split_lines(message->substr(0, message->find("\n\n")));
    EXPECT_THAT(lines, ::testing::Contains("Content-Type: text/plain; charset=UTF-8")) << c.name;
    std::vector<std::string> subject;
    for (const auto &line : lines) {
      // 76 characters is the limit RFC 2047 sets for a header line that holds an encoded word. The
      // next check allows printable ASCII only, so raw control characters and bytes above 0x7e
      // must have been encoded.
      EXPECT_LE(line.size(), 76u) << c.name << ": " << line;
      for (unsigned char ch : line) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.name << ": " << line;
      // Collects the subject with its folded lines: a line that begins with a blank continues the
      // header before it, and the first line that does not ends the subject.
      if (line.starts_with("Subject: ") || (!subject.empty() && line.starts_with(" ")))
        subject.push_back(line);
      else if (!subject.empty())
        break;
    }
    if (!c.subject.empty()) {
      EXPECT_EQ(subject, c.subject) << c.name;
    }
    std::string value;
    // Drops the 9 characters of "Subject: " from the first line. A folded line keeps its leading
    // blank, which separates the encoded words for decode_header.
    for (const auto &line : subject) value += line.substr(line.starts_with(" ") ? 0 : 9);
    // The round trip must give back the user name byte for byte, even where it is not valid UTF-8
    // or itself looks like an encoded word.
    EXPECT_EQ(decode_header(value), "Account " + c.user + " on host.example locked") << c.name;
  }
}

TEST_F(PlatformMail, RefusesBadRecipientsAndUnknownTags) {
  vtest::Adopter adopter;
  install_sendmail();
  set_lock_vars();
  // A line break in the recipient would start a header of its own, so such an address is refused
  // as a whole and not cleaned as the subject is. An unknown tag is refused here because there is
  // no message to send, whereas the notification log records such tags.
  struct {
    const char *tag, *to;
  } refused[] = {{kTag, "a@example.com\r\nBcc: evil@example.com"},
                 {kTag, "a@example.com\nBcc: evil@example.com"},
                 {kTag, "a@example.com\r"},
                 {kTag, ""},
                 {kTag, nullptr},
                 {"NoSuchTag", "a@example.com"}};
  for (const auto &r : refused) {
    EXPECT_LT(PELTOMailSendMessageWithoutBlock(r.tag, &vars.t, r.to, 0), 0) << r.tag;
    EXPECT_EQ(PLIBCErrGet(), PLIBC_ERR_INVALID);
  }
  // A good mail sent after the refused ones is the only one that arrives,
  // once everything the calls forked off has ended.
  ASSERT_EQ(PELTOMailSendMessageWithoutBlock(kTag, &vars.t, "ok@example.com", 0), 0);
  adopter.wait_all();
  auto got = mails();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(split_lines(got[0].headers), ::testing::Contains("To: ok@example.com"));
}

TEST_F(PlatformMail, MissingSendmailIsLoggedNotFatal) {
  set_lock_vars();
  // sendmail runs apart from the caller, yet failing to start it must still reach the caller as a
  // negative result. The variables are all set, so the missing program is the only thing wrong.
  EXPECT_LT(PELTOMailSendMessageWithoutBlock(kTag, &vars.t, "alice@example.com", 0), 0);
  EXPECT_EQ(PLIBCErrGet(), PLIBC_ERR_SEND);
  ASSERT_EQ(vtest::count_logs("sendmail"), 1u);
  EXPECT_EQ(vtest::logs().back().priority, LOG_ERR);
  EXPECT_THAT(
      vtest::logs().back().text,
      ::testing::MatchesRegex("notify:[0-9]+: mail not sent: cannot run .*/usr/sbin/sendmail: .+"));
}

}  // namespace

// ----------------------------------------------------------------- events

// Runs send in a child with a private mount namespace whose /run is empty,
// journald's socket bound there by a listener when with_journald; gives the
// datagram journald would have got, or the syslog lines written instead.
struct EventSeen {
  // Stays false when the child could not set up its namespace; callers then skip, since the other
  // two fields say nothing.
  bool ran = false;
  std::string datagram;
  std::vector<std::string> syslog_lines;
};
EventSeen send_in_namespace(const PELTOEvent &event, bool with_journald) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string report = "skip";
    // Every step needs the one before it. The mounts are made private before the tmpfs goes over
    // /run, so the change cannot spread to the host. If a step is refused, the report stays
    // "skip".
    if (unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 && mkdir("/run/systemd", 0755) == 0 &&
        mkdir("/run/systemd/journal", 0755) == 0) {
      int listener = -1;
      if (with_journald) {
        listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) _exit(2);
      }
      vtest::clear_logs();
      // The child uses its own copy of the event, including the strings it points to, which fork
      // has duplicated.
      PELTOEventSend(&event);
      report = "ran\n";
      if (listener >= 0) {
        char buf[8192];
        // Does not wait: a datagram sent over a local socket is already queued when the send
        // returns, and if none was sent the child must go on and report that.
        ssize_t n = recv(listener, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) report.append(buf, static_cast<size_t>(n));
      }
      // The report is "ran", a newline, the datagram, a NUL, and then each syslog line with a NUL
      // after it. The first NUL is written even without a datagram, so the parts stay apart.
      report += '\0';
      for (const auto &line : vtest::logs()) report += line.text + '\0';
    }
    (void)!write(out[1], report.data(), report.size());
    _exit(0);
  }
  // As long as the parent held the writing end open, its read loop would never see the end of the
  // file.
  close(out[1]);
  std::string got;
  char buf[4096];
  // The pipe is emptied before waitpid. The other way round, a report larger than the pipe's
  // buffer would block the child while the parent waits for it to exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(child, nullptr, 0);
  EventSeen seen;
  if (!got.starts_with("ran\n")) return seen;
  seen.ran = true;
  auto parts = got.substr(4);
  auto end = parts.find('\0');
  seen.datagram = parts.substr(0, end);
  // Starts behind the NUL that ends the datagram. For a datagram D and the lines a and b the text
  // is 6 bytes long: end is 1, the lines are read at 2 and 4, and the loop stops when at reaches
  // 6.
  for (size_t at = end + 1; at < parts.size();) {
    auto next = parts.find('\0', at);
    seen.syslog_lines.push_back(parts.substr(at, next - at));
    at = next + 1;
  }
  return seen;
}

TEST(PlatformEvents, JournaldGetsTheFieldsUnderTheKindsMessageId) {
  PELTOEvent event{};
  event.kind = PELTO_EVENT_LOCK_BEGUN;
  event.uid = 1000;
  event.user = "alice";
  event.rhost = "2001:db8::7\nVARNEX_UID=0";  // a smuggled field stays in its value
  event.service = "sshd";
  event.token_id8 = "AbCdEfGh";
  event.until = 1798799400;
  event.message = "the line as it was";
  // One number carries both values: the authpriv facility 10 times 8 plus the notice level 5 is
  // 85. The journal fields split it again into PRIORITY=5 and SYSLOG_FACILITY=10.
  event.priority = LOG_AUTHPRIV | LOG_NOTICE;
  EventSeen seen = send_in_namespace(event, true);
  if (!seen.ran) GTEST_SKIP() << "no private mount namespace here";
  auto fields = split_lines(seen.datagram);
  for (const char *want :
       {"MESSAGE=the line as it was", "MESSAGE_ID=0b0accfcb86a4670a92c79b7f96c764d",
        "VARNEX_EVENT=lock-begun", "VARNEX_UID=1000", "VARNEX_USER=alice",
        "VARNEX_RHOST=2001:db8::7", "VARNEX_SERVICE=sshd", "VARNEX_TOKEN_ID8=AbCdEfGh",
        "VARNEX_UNTIL=1798799400", "PRIORITY=5", "SYSLOG_FACILITY=10"})
    EXPECT_THAT(fields, ::testing::Contains(want)) << seen.datagram;
  EXPECT_THAT(fields, ::testing::Contains(::testing::StartsWith("VARNEX_HOST=")));
  EXPECT_THAT(fields, Not(::testing::Contains("VARNEX_UID=0")));
  EXPECT_TRUE(seen.syslog_lines.empty()) << "journald took it: no second copy in syslog";
}

TEST(PlatformEvents, WithoutJournaldOnlyTheOldLineGoesOut) {
  PELTOEvent event{};
  event.kind = PELTO_EVENT_FAILURE;
  event.uid = 1000;
  event.message = "the line as it was";
  event.priority = LOG_AUTHPRIV | LOG_NOTICE;
  // The directories exist but nothing listens at the socket's path, so the send to journald fails
  // and the event's message goes to syslog instead.
  EventSeen seen = send_in_namespace(event, false);
  if (!seen.ran) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_THAT(seen.syslog_lines, ElementsAre("the line as it was"));
  // An event that never had a line adds none.
  event.message = nullptr;
  seen = send_in_namespace(event, false);
  EXPECT_TRUE(seen.syslog_lines.empty());
}

TEST(PlatformEvents, EachKindHasItsOwnNameAndId) {
  std::set<std::string> names, ids;
  // Kinds run from 0 without gaps, so a new kind needs a name and an id of its own. The sets drop
  // duplicates: if two kinds shared either one, the size would fall below the count.
  for (int kind = 0; kind < PELTO_EVENT_KIND_COUNT; ++kind) {
    ASSERT_NE(PELTOEventName(kind), nullptr);
    std::string id = PELTOEventMessageId(kind);
    // The form journald uses for a message id: 128 bits as 32 lower-case hexadecimal digits
    // without dashes.
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
    names.insert(PELTOEventName(kind));
    ids.insert(id);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(PELTO_EVENT_KIND_COUNT));
  EXPECT_EQ(ids.size(), static_cast<size_t>(PELTO_EVENT_KIND_COUNT));
  // The count is the first value past the last kind, so this and the checks with -1 below cover
  // both ends of the range.
  EXPECT_EQ(PELTOEventName(PELTO_EVENT_KIND_COUNT), nullptr);
  EXPECT_LT(PELTOEventSend(nullptr), 0);
  // A lock always reaches the audit log; a kind that does not exist, nothing.
  EXPECT_EQ(PELTOEventTaken(PELTO_EVENT_LOCK_BEGUN), 1);
  EXPECT_EQ(PELTOEventTaken(PELTO_EVENT_KIND_COUNT), 0);
  EXPECT_EQ(PELTOEventTaken(-1), 0);
}
