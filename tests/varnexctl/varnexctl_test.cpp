// SPDX-License-Identifier: MIT
// varnexctl end to end: the installed-style binary against a fresh root with
// nss_wrapper users, a stand-in sendmail, and JSON output parsed back.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "descendants.h"
#include "peltovarnex.h"
#include "test_support.h"

// Runs varnexctl as a child process on a temporary root and checks its exit status, both output
// streams and the files it leaves there. The fixture seeds the root with users, settings and a
// sendmail script; run() builds the environment and starts the program, and ok() wraps it for
// commands that must succeed and print JSON. Commands share nothing but the files under the root,
// so the order of calls within a test is part of what it checks. Readers for the captured syslog,
// the notification log and the mail cover effects that the output does not show.
extern char **environ;

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// These uids must agree with the lines of kPasswd, because tests compare them with what varnexctl
// looks up there by name.
constexpr uid_t kAlice = 2001, kBob = 2002, kCarol = 2003;
// Both the uid and the gid that run() drops to for as_nobody.
constexpr uid_t kNobody = 65534;

// The sweep test cuts out the text from "carol:" up to "nobody:" to make an account vanish, so
// carol's line has to stand directly before nobody's.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:2001:2001:Alice:/home/alice:/bin/sh\n"
    "bob:x:2002:2002:Bob:/home/bob:/bin/sh\n"
    "carol:x:2003:2003:Carol:/home/carol:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
// carol is in wheel, the administrators' group of the tests.
const char kGroup[] =
    "root:x:0:\nalice:x:2001:\nbob:x:2002:\ncarol:x:2003:\nnogroup:x:65534:\nwheel:x:10:carol\n";

// Adds parsing to the plain result of run_program and holds no data of its own, which is why run()
// can fill it by assigning to the base part.
struct Outcome : vtest::Run {
  // The output as the one JSON document it must be.
  json doc() const {
    // A parse error becomes a test failure that shows the whole output, and the caller goes on
    // with a null document. Left uncaught, the exception would end the test without showing what
    // was printed.
    try {
      return json::parse(out);
    } catch (const json::exception &e) {
      ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << out;
      return json();
    }
  }
};

// Builds on TempRoot, which supplies root_, path() and the file helpers. Tests go through run()
// when they check the status or the readable text, and through ok() when success is a precondition
// and the JSON matters.
class VarnexctlTest : public vtest::TempRoot {
 protected:
  // A fatal assertion here keeps the test body from running, so no test starts on a half-prepared
  // root.
  void SetUp() override {
    // The base class has to go first: root_, and with it path() and write_file(), means nothing
    // until it has run.
    TempRoot::SetUp();
    // Other users (the privilege test) must reach the root's files.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    // These two files become the user and group databases of the child, since run() points
    // NSS_WRAPPER_PASSWD and NSS_WRAPPER_GROUP at them. A test can rewrite them between commands
    // to change who exists.
    write_file("/nss/passwd", kPasswd);
    write_file("/nss/group", kGroup);
    // Alice alone has an address here, so a test that waits for mail must lock her account.
    write_file("/etc/peltovarnex/mail.conf", "alice=\"alice@example.org\"\n");
    write_file("/usr/sbin/sendmail", "#!/bin/sh\ncat >> '" + path("/mail.out") + "'\n", 0755);
    // The empty files are there for their directories. Just /var/lib is made and not
    // /var/lib/peltovarnex, because several tests take the absence of the latter as proof that no
    // database was opened.
    write_file("/var/log/.keep", "");
    write_file("/var/lib/.keep", "");
    write_file("/io/.keep", "");
    // The captured syslog is written in this directory, also by a command that has dropped to
    // nobody, hence the open mode.
    ASSERT_EQ(chmod(path("/io").c_str(), 0777), 0);
    // Tests start with the feature on; one that needs it off or absent overwrites the settings
    // file itself.
    enable_switch();
  }

  // Runs varnexctl with the root's users, UTC times and the given standard
  // input; as_nobody drops to an unprivileged user first.
  Outcome run(const std::vector<std::string> &args, const std::string &input = "",
              bool as_nobody = false, const std::vector<std::string> &extra_env = {}) {
    // The environment is assembled in order: the library path for copies, the filtered inherited
    // entries, the preload, the extras of the caller, and last the fixed settings. run_program
    // passes on exactly this list, so anything left out is missing in the child.
    std::vector<std::string> env;
    // As nobody, from copies that user can reach wherever the build lies.
    const std::string capture =
        as_nobody ? vtest::reachable(SYSLOG_CAPTURE_PATH) : SYSLOG_CAPTURE_PATH;
    const std::string program = as_nobody ? vtest::reachable(VARNEXCTL_PATH) : VARNEXCTL_PATH;
    // Asked for after the two reachable() calls above, because the answer tells of copies already
    // made; earlier it would be empty and the copied program could not find its libraries.
    if (as_nobody && !vtest::reachable_libraries().empty())
      env.push_back(vtest::reachable_libraries());
    bool preloads = false;
    for (char **e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      // A test process that was itself started with preloaded libraries needs them in the child
      // too. The capture library is therefore added to the same entry, separated by a space,
      // instead of in a second LD_PRELOAD entry that would compete with it.
      if (kv.rfind("LD_PRELOAD=", 0) == 0) {
        kv += " " + capture;
        preloads = true;
      }
      // rfind with position 0 is a prefix test. The wrapper and time zone entries are dropped
      // because run() sets its own below. Inherited SUDO_ entries would add "via sudo by" to audit
      // lines when the tests themselves run under sudo.
      if (kv.rfind("NSS_WRAPPER_", 0) != 0 && kv.rfind("TZ=", 0) != 0 && kv.rfind("SUDO_", 0) != 0)
        env.push_back(kv);
    }
    // With no inherited entry to extend, the capture library gets one of its own.
    if (!preloads) env.push_back("LD_PRELOAD=" + capture);
    // Names the file in which the child's syslog lines are collected; audit_lines() and
    // clear_syslog() work on the same path.
    env.push_back("VARNEX_TEST_SYSLOG=" + path("/io/syslog"));
    // Added after the filter above, so that a test can hand in SUDO_USER although the inherited
    // one is removed.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    env.push_back("NSS_WRAPPER_PASSWD=" + path("/nss/passwd"));
    env.push_back("NSS_WRAPPER_GROUP=" + path("/nss/group"));
    // nss_wrapper's way to the real host name does not work under the
    // sanitizer.
    env.push_back("NSS_WRAPPER_HOSTNAME=lockhost.example");
    // kIsoUtc ends in +00:00 and the --since test counts a date from midnight UTC; both depend on
    // this zone.
    env.push_back("TZ=UTC");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or gid. If a step fails the lambda gives false, and the child exits 125 instead of
    // running the program with too many rights.
    auto drop = [] {
      return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
    };
    Outcome r;
    // The nullptr branch gives an empty function, which run_program treats as nothing to do in the
    // child.
    static_cast<vtest::Run &>(r) =
        vtest::run_program(argv, env, input, as_nobody ? std::function<bool()>(drop) : nullptr);
    return r;
  }

  // Runs a command that must succeed and print JSON.
  json ok(std::vector<std::string> args, const std::string &input = "") {
    // The arguments are taken by value so that the option can be appended without touching the
    // caller's list. It goes last, after positional arguments, and has to be recognised there.
    args.push_back("--json");
    Outcome r = run(args, input);
    // Non-fatal checks, because gtest's ASSERT macros work only in functions that return void.
    // After a failure the caller still gets a document, perhaps null, and may report further
    // failures that follow from the first.
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.err;
    // Success must leave standard error empty, so a stray warning fails the test as well.
    EXPECT_EQ(r.err, "");
    return r.doc();
  }

  // {"text": the token, "token": the token's row}.
  json issue(const std::string &user, const std::string &ip = "192.0.2.1",
             const std::string &agent = "Firefox/128") {
    // The user may be a name or a uid in digits, as both are passed on as given. The result
    // carries the token's text, which tests need for trust and fail, beside the row that the
    // listings show.
    return ok({"token", "issue", "--user", user, "--ip", ip, "--agent", agent});
  }

  // The authpriv notices varnexctl wrote (the audit trail), in order.
  std::vector<std::string> audit_lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file("/io/syslog"));
    // A captured line starts with its priority as a number and a tab. On Linux LOG_AUTHPRIV is 80
    // and LOG_NOTICE is 5, so the prefix looked for is "85" and a tab; lines of other priorities
    // are skipped and the prefix is cut off the rest.
    const std::string authpriv_notice = std::to_string(LOG_AUTHPRIV | LOG_NOTICE) + "\t";
    for (std::string line; std::getline(in, line);)
      if (line.rfind(authpriv_notice, 0) == 0) out.push_back(line.substr(authpriv_notice.size()));
    return out;
  }
  // Mode 0666 lets a command that runs as nobody go on writing to the file. Call it just before
  // the command under test, so that audit_lines() gives that command's lines alone.
  void clear_syslog() const { write_file("/io/syslog", "", 0666); }

  // Runs sql on the database as another party would.
  void sql(const std::string &statement) const {
    sqlite3 *db = nullptr;
    // SQLite would create a missing file but no directory and no tables, so a test first runs a
    // command that makes the database. A failed open returns from this helper and not from the
    // test.
    ASSERT_EQ(sqlite3_open(path("/var/lib/peltovarnex/db.sqlite").c_str(), &db), SQLITE_OK);
    // Waits up to five seconds for a lock held by another connection, where the default is to fail
    // at once.
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << statement;
    sqlite3_close(db);
  }

  // The notification log's records, one JSON object a line.
  std::vector<json> notifications() const {
    std::vector<json> out;
    std::istringstream in(read_file("/var/log/peltonotify.log"));
    // A line that is not JSON makes parse throw, which gtest reports as a failure of the test.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // Mail is handed to sendmail without waiting: what varnexctl forked off
  // comes to this process once varnexctl has ended, and has written the mail
  // once it has ended too.
  std::string mail() const {
    vtest::Adopter::wait_all();
    return read_file("/mail.out");
  }
  // As a member it is in place before the first command of a test and lasts until the fixture is
  // destroyed, so mail() can be called at any point between.
  vtest::Adopter adopter_;
};

// A regular expression to be joined into larger ones, so the plus sign is escaped. It matches a
// time such as 2027-01-02T03:04:05+00:00.
const std::string kIsoUtc = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\+00:00";

// Status 2 stands for a command line that is wrong in itself, status 1 for one that is well formed
// but names a user the host does not have. The final check for the database directory holds for
// the whole table, so a new case must be one that is refused without opening the library.
TEST_F(VarnexctlTest, BadInputIsRefusedBeforeTheLibraryIsOpened) {
  // All 'A' is zero bits and thus well formed. 86 base64url characters carry 516 bits for 64 bytes
  // (512), so the last one has 4 spare bits that must be zero; 43 characters carry 258 bits for 32
  // bytes, leaving 2. A final 'B' has the value 1, sets a spare bit and is refused.
  const std::string token(86, 'A'), id(43, 'A');
  // The message is a part of the expected text, not the whole. The uid 4294967295 is refused
  // because it is (uid_t)-1, which system calls read as "no uid"; the allowed range therefore ends
  // one below it.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{}, 2, "A subcommand is required"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"token", "list"}, 2, "unknown command 'list'"},
      {{"token"}, 2, "A subcommand is required"},
      {{"status", "--bogus"}, 2, "--bogus"},
      {{"config", "no-such"}, 2, "unknown setting 'no-such' (one of untrusted-attempts,"},
      {{"config", "enable", "1"}, 2, "unknown setting 'enable'"},
      {{"config", "untrusted-attempts", "0"},
       2,
       "untrusted-attempts: 0 is out of range (allowed 1..999)"},
      {{"config", "untrusted-lock", "1000000"},
       2,
       "untrusted-lock: 1000000 is out of range (allowed 1..999999)"},
      {{"config", "trusted-attempts", "99999999999999999999999"},
       2,
       "out of range (allowed 1..999)"},
      {{"config", "trusted-window", "ten"}, 2, "trusted-window: 'ten' is not a whole number"},
      {{"config", "trusted-window", "-1"}, 2, "is not a whole number"},
      {{"config", "trusted-window", "5", "trusted-lock"}, 2, "NAME VALUE pairs"},
      {{"token", "info", "short"}, 2, "not a device token of 86 base64url characters"},
      {{"token", "info", token.substr(1) + "+"}, 2, "it holds other characters"},
      {{"token", "destroy", token.substr(1) + "B"}, 2, "its last character 'B' cannot end one"},
      {{"trust", "--user", "alice", token + "A"}, 2, "got 87 characters"},
      {{"token", "info", "-"}, 2, "no token on standard input"},
      {{"fail", "--user", "alice", "--token", "x"}, 2, "got 1 character"},
      {{"untrust", "--user", "alice", "--id", id + "A"}, 2, "not a token id of 43 base64url"},
      {{"untrust", "--user", "alice", "--id", id.substr(1) + "B"}, 2, "last character 'B'"},
      {{"untrust", "--user", "alice"}, 2, "exactly one of --id ID or --all"},
      {{"untrust", "--user", "alice", "--id", id, "--all"}, 2, "excludes"},
      {{"untrust", "--id", id}, 2, "--user is required"},
      {{"unlock"}, 2, "exactly one of --user USER, --id ID, --address ADDRESS or --all"},
      {{"unlock", "--user", "alice", "--id", id}, 2, "excludes"},
      {{"unlock", "--id", "abc"}, 2, "not a token id"},
      {{"tokens", "--limit", "-1"}, 2, "'-1' is not a count"},
      {{"locked", "--offset", "x"}, 2, "'x' is not a count"},
      {{"locked", "users"}, 2, "users not in {tokens,accounts}"},
      {{"history", "--since", "yesterday"}, 2, "'yesterday' is not a time"},
      {{"history", "--since", "2027-13-01"}, 2, "is not a time"},
      {{"history", "--limit", "-1"}, 2, "'-1' is not a count"},
      {{"token", "issue"}, 2, "--user is required"},
      {{"tokens", "--user", "4294967295"}, 2, "uid 4294967295 is out of range (0..4294967294)"},
      {{"tokens", "--user", ""}, 2, "--user: must not be empty"},
      {{"untrust", "--user", "bob", "--id", ""}, 2, "--id: must not be empty"},
      {{"tokens", "--user", "mallory"}, 1, "unknown user 'mallory'"},
      {{"unlock", "--user", "no-such-user"}, 1, "unknown user 'no-such-user'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // MatchesRegex has to match the full text, so this demands one prefixed line and a single
    // newline at its end: no usage text after the error and no second message.
    EXPECT_THAT(r.err, MatchesRegex("varnexctl: [^\n]*\n")) << "one line";
    EXPECT_EQ(r.out, "");
  }
  // Everything was refused before the library was asked to open anything.
  EXPECT_FALSE(exists("/var/lib/peltovarnex"));
}

// Newest first, a name the host does not know by its name, --since by the
// epoch or a date, and in columns one line per entry, a long cell cut.
TEST_F(VarnexctlTest, HistoryListsNewestFirstWithItsFilters) {
  ok({"fail", "--user", "alice", "--ip", "192.0.2.1"});  // makes the database
  // The values follow the order of the table's columns: time, uid, user, address, service, remote
  // user, tty, host and outcome. The row at 2000 has no uid, and its outcome 2 is later printed as
  // "refused". The list of exactly three entries below also shows that the fail command above
  // added no history row.
  sql("INSERT INTO history VALUES (1000, 1001, 'alice', '192.0.2.1', 'sshd', '', 'pts/0', 'h', 0),"
      "(2000, NULL, 'mallory', '2001:db8::9', 'a-service-name-past-its-column', '', '', 'h', 2),"
      "(3000, 1001, 'alice', '192.0.2.1', 'login', 'root', 'tty1', 'h', 3)");
  // Shortens a listing to "user@time" strings, so that one comparison covers both which rows were
  // chosen and their order.
  auto users = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "history");
    std::vector<std::string> out;
    // Kept in a named variable because the loop walks a reference into it; iterating over
    // ok(args)["entries"] directly would leave that reference pointing into a destroyed temporary.
    const json doc = ok(args);
    for (const auto &e : doc["entries"])
      out.push_back(e["user"].get<std::string>() + "@" + std::to_string(e["time"].get<int>()));
    return out;
  };
  // Exact lists, newest first. "mallory" is found by the recorded name although the host has no
  // such user, and 1001 is found by the recorded uid although the host's alice has 2001. With
  // --limit 1 the newer of alice's two rows remains.
  EXPECT_THAT(users({}), ElementsAre("alice@3000", "mallory@2000", "alice@1000"));
  EXPECT_THAT(users({"--user", "mallory"}), ElementsAre("mallory@2000"));
  EXPECT_THAT(users({"--user", "1001", "--limit", "1"}), ElementsAre("alice@3000"));
  // The bound is inclusive: the row at exactly 2000 is still listed.
  EXPECT_THAT(users({"--since", "2000"}), ElementsAre("alice@3000", "mallory@2000"));
  // In UTC this date is 86400 seconds after the epoch, later than the newest row at 3000, so
  // nothing is left.
  EXPECT_THAT(users({"--since", "1970-01-02"}), ElementsAre());
  EXPECT_EQ(ok({"history", "--user", "mallory"})["entries"][0]["uid"], nullptr);

  Outcome cols = run({"history", "--address", "2001:db8::9"});
  EXPECT_EQ(cols.status, 0) << cols.err;
  std::vector<std::string> lines;
  std::istringstream in(cols.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The header and one row, since a single entry has this address. Fatal, because the lines are
  // indexed next.
  ASSERT_EQ(lines.size(), 2u) << cols.out;
  EXPECT_THAT(lines[0], StartsWith("TIME"));
  EXPECT_THAT(lines[1], HasSubstr("mallory"));
  // The cell is 12 characters wide: 11 of the service name and a "~" that marks the cut.
  EXPECT_THAT(lines[1], HasSubstr("a-service-n~ "));
  EXPECT_THAT(lines[1], HasSubstr("refused"));

  // Entries are written without building objects: texts that need escaping
  // come out as JSON that reads back to them, controls escaped.
  sql("INSERT INTO history VALUES (4000, 1001, 'q\"b\\' || char(10) || char(127) || char(128), "
      "'192.0.2.1', 'sshd', '', char(9), 'h', 1)");
  Outcome raw = run({"history", "--json", "--limit", "1"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_THAT(raw.out, HasSubstr("\\u007f\\u0080"));
  EXPECT_EQ(raw.out.find('\x7f'), std::string::npos);
  const json entry = json::parse(raw.out)["entries"].at(0);
  // The time text is compared with itself here, so this pins the set of keys and the other values;
  // its date is checked separately below. Outcome 1 reads "locked", and the user name comes back
  // with its quote, backslash, newline and both controls.
  EXPECT_EQ(entry, json({{"address", "192.0.2.1"},
                         {"host", "h"},
                         {"outcome", "locked"},
                         {"ruser", ""},
                         {"service", "sshd"},
                         {"time", 4000},
                         {"time_text", entry["time_text"]},
                         {"tty", "\t"},
                         {"uid", 1001},
                         {"user", "q\"b\\\n\x7f\xc2\x80"}}));
  EXPECT_THAT(entry["time_text"].get<std::string>(), StartsWith("1970-01-01T"));
}

// One token in 64 begins with '-': it must reach the library whole, not be
// read as options ("-h" is --help, "-v" --verbose).
TEST_F(VarnexctlTest, TokensAndIdsMayBeginWithADash) {
  // The lengths still come to 86 and 43, so these pass as well-formed values and what is tested is
  // just how the leading dash is read.
  const std::string token = "-h" + std::string(84, 'A'), id = "-v" + std::string(41, 'A');
  // An id is the first 32 bytes of the token in base64url. The token is 'A', or zero bits, after
  // its first two characters, so its id has the same start and 'A' to the end.
  const std::string token_id = "-h" + std::string(41, 'A');
  const std::string message = "no token with id " + token_id + " is recorded";
  // The token is given once bare and once after "--", the usual end of options; both must reach
  // the same lookup and fail with the same message.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"token", "info", token}, {"token", "destroy", "--", token}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.err, "varnexctl: " + message + "\n");
  }
  // An option placed after such a token must still be read as an option. With --json the error is
  // an object, again on standard error.
  Outcome r = run({"token", "destroy", token, "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(json::parse(r.err), json({{"error", message}, {"status", 1}}));
  Outcome t = run({"trust", token, "--user", "bob"});
  EXPECT_EQ(t.status, 1);
  EXPECT_THAT(t.err, HasSubstr("token " + token_id + " is not valid"));
  // A token that is not valid does not make the command fail: the failure is counted against the
  // account instead.
  EXPECT_EQ(ok({"fail", "--user", "bob", "--token", token})["against"], "account");
  // Unlocking an unknown but well-formed id succeeds and reports that nothing was locked;
  // likewise, withdrawing a trust that does not exist below succeeds with an empty list.
  EXPECT_EQ(ok({"unlock", "--id", id})["tokens"][0]["was_locked"], false);
  EXPECT_EQ(ok({"untrust", "--user", "bob", "--id", id})["removed"], json::array());
}

// Help must work at each level of the command tree listed here. A new subcommand is not picked up
// by itself and has to be added to the list.
TEST_F(VarnexctlTest, EverySubcommandHasHelp) {
  for (std::vector<std::string> cmd : {std::vector<std::string>{},
                                       {"status"},
                                       {"enable"},
                                       {"disable"},
                                       {"config"},
                                       {"tokens"},
                                       {"token"},
                                       {"token", "info"},
                                       {"token", "destroy"},
                                       {"token", "revoke-all"},
                                       {"token", "issue"},
                                       {"trust"},
                                       {"untrust"},
                                       {"fail"},
                                       {"locked"},
                                       {"unlock"},
                                       {"sweep"}}) {
    // Builds the full command path that the usage line must show, for example "varnexctl token
    // info". The empty first entry stands for the program itself.
    std::string name = "varnexctl";
    for (const auto &c : cmd) name += " " + c;
    cmd.push_back("--help");
    Outcome r = run(cmd);
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_THAT(r.out, HasSubstr("Usage: " + name)) << name;
  }
  Outcome v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_THAT(v.out, MatchesRegex("varnexctl [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

TEST_F(VarnexctlTest, StatusAndTheFeatureSwitch) {
  // Replaces the file written by SetUp, so the switch starts off. The foreign setting is there to
  // show that enable leaves other lines alone.
  write_file("/etc/peltoinfo.conf", "other=\"kept\"\n");
  json s = ok({"status"});
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["database"]["path"], path("/var/lib/peltovarnex/db.sqlite"));
  EXPECT_EQ(s["database"]["size"], nullptr) << "a read creates no database";
  // The whole object is compared, so a setting that is added, removed or given another default
  // must be changed here and in the config test. Other tests rely on these defaults, such as 5
  // failures and a lock of 30 minutes for an account.
  EXPECT_EQ(s["settings"], json({{"untrusted-attempts", 5},
                                 {"untrusted-window", 1},
                                 {"untrusted-lock", 30},
                                 {"trusted-attempts", 10},
                                 {"trusted-window", 1},
                                 {"trusted-lock", 30},
                                 {"untrusted-long-attempts", 50},
                                 {"untrusted-long-window", 1440},
                                 {"untrusted-lock-max", 1440},
                                 {"untrusted-consecutive", 100},
                                 {"source-attempts", 20},
                                 {"source-window", 10},
                                 {"source-lock", 60},
                                 {"source-v4-prefix", 32},
                                 {"source-v6-prefix", 64},
                                 {"notify-new-device", 1},
                                 {"history-days", 30}}));
  EXPECT_EQ(s["counts"],
            json({{"tokens", 0}, {"trust_rows", 0}, {"locked_tokens", 0}, {"locked_accounts", 0}}));

  EXPECT_EQ(ok({"enable"}), json({{"enabled", true}}));
  EXPECT_THAT(read_file("/etc/peltoinfo.conf"), HasSubstr("varnex=\"yes\""));
  EXPECT_THAT(read_file("/etc/peltoinfo.conf"), HasSubstr("other=\"kept\""));
  s = ok({"status"});
  EXPECT_EQ(s["enabled"], true);
  // Before enable the size was null; now the file exists, although no token has been issued yet.
  EXPECT_GT(s["database"]["size"].get<int64_t>(), 0) << "enable opened the database";

  issue("alice");
  // Two tokens but three trusts: issuing a token also records its owner's trust, and bob's trust
  // in carol's token comes on top.
  ok({"trust", "--user", "bob", issue("carol")["text"]});
  s = ok({"status"});
  EXPECT_EQ(s["counts"]["tokens"], 2);
  EXPECT_EQ(s["counts"]["trust_rows"], 3);  // alice's, carol's and bob's

  Outcome human = run({"status"});
  EXPECT_EQ(human.status, 0);
  EXPECT_THAT(human.out, HasSubstr("feature switch:   on\n"));
  // The spacing is part of the expected text, so a change to a column width or a range shows up
  // here.
  EXPECT_THAT(human.out, HasSubstr("\nuntrusted-lock           30     1..999999  "));
  EXPECT_THAT(human.out, HasSubstr("\nuntrusted-consecutive    100    0..99999   "));
  EXPECT_THAT(human.out, HasSubstr("\nsource-v6-prefix         64     16..128    "));

  Outcome off = run({"disable"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "feature switch: off\n");
  // Switching off takes the line out of the file instead of writing "no" into it.
  EXPECT_THAT(read_file("/etc/peltoinfo.conf"), Not(HasSubstr("varnex")));
  EXPECT_EQ(ok({"status"})["enabled"], false);
}

// store check reads every page of the SQLite file and says what it found:
// a sound file passes; one with a smashed page fails, naming the findings
// and the way back (a backup).
TEST_F(VarnexctlTest, StoreCheckShowsWhatQuickCheckFound) {
  // Gives the store some content, and first of all a database to check.
  issue("alice");
  json sound = ok({"store", "check"});
  EXPECT_EQ(sound["ok"], true);
  EXPECT_EQ(sound["quick_check"], json::array());
  EXPECT_THAT(run({"store", "check"}).out, HasSubstr("pages (quick_check):    ok\n"));

  const std::string db = path("/var/lib/peltovarnex/db.sqlite");
  sqlite3 *h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // 400 rows of 300 random bytes are about 120,000 bytes, some 30 pages of 4096. The checkpoint
  // then moves everything from the write-ahead log into the main file and empties the log; without
  // it the new pages could still be read from the log, and damage to the main file might go
  // unnoticed.
  ASSERT_EQ(sqlite3_exec(h,
                         "CREATE TABLE filler(b BLOB);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                         "400) INSERT INTO filler SELECT randomblob(300) FROM n;"
                         "PRAGMA wal_checkpoint(TRUNCATE)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  // 4096 is SQLite's default page size; the write below relies on it to hit exactly one page.
  const off_t page = 4096, pages = st.st_size / page;
  // Makes sure that the filler really reached the main file, so that its middle page lies well
  // away from the start.
  ASSERT_GT(pages, 20);
  const int fd = open(db.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string junk(static_cast<size_t>(page), '\x5a');
  // The page in the middle is overwritten and not the first one, which holds the file header and
  // the root of the schema. The database can thus still be opened and the check itself has to find
  // the damage.
  EXPECT_EQ(pwrite(fd, junk.data(), junk.size(), page * (pages / 2)), page);
  close(fd);

  Outcome human = run({"store", "check"});
  // The findings go to standard output and the advice to standard error, with status 1. That is
  // why run() is used here and below, as ok() demands success.
  EXPECT_EQ(human.status, 1);
  EXPECT_THAT(human.out, testing::ContainsRegex("pages \\(quick_check\\): +[0-9]+ finding"));
  EXPECT_THAT(human.err, HasSubstr("is malformed: restore it from a backup"));
  Outcome machine = run({"store", "check", "--json"});
  EXPECT_EQ(machine.status, 1);
  json found = machine.doc();
  EXPECT_EQ(found["ok"], false);
  // The type is checked first because empty() is also true for a null value, and a missing key
  // would then look like an empty list of findings.
  ASSERT_TRUE(found["quick_check"].is_array());
  EXPECT_FALSE(found["quick_check"].empty());
}

TEST_F(VarnexctlTest, ConfigReadsChecksAndStoresSettings) {
  // With one name, read or stored, the answer is that setting alone; with several pairs it is the
  // full set of settings, the same document as from a bare config command.
  EXPECT_EQ(ok({"config", "untrusted-attempts", "3"}),
            json({{"name", "untrusted-attempts"}, {"value", 3}}));
  EXPECT_EQ(ok({"config", "untrusted-attempts"})["value"], 3);
  Outcome one = run({"config", "untrusted-attempts"});
  EXPECT_EQ(one.out, "untrusted-attempts = 3\n");

  json all = ok({"config", "trusted-attempts", "4", "trusted-lock", "999999"});
  EXPECT_EQ(all["settings"], json({{"untrusted-attempts", 3},
                                   {"untrusted-window", 1},
                                   {"untrusted-lock", 30},
                                   {"trusted-attempts", 4},
                                   {"trusted-window", 1},
                                   {"trusted-lock", 999999},
                                   {"untrusted-long-attempts", 50},
                                   {"untrusted-long-window", 1440},
                                   {"untrusted-lock-max", 1440},
                                   {"untrusted-consecutive", 100},
                                   {"source-attempts", 20},
                                   {"source-window", 10},
                                   {"source-lock", 60},
                                   {"source-v4-prefix", 32},
                                   {"source-v6-prefix", 64},
                                   {"notify-new-device", 1},
                                   {"history-days", 30}}));
  EXPECT_EQ(ok({"config"}), all);
  // Pairs are checked together: a bad one stores none of them.
  Outcome bad = run({"config", "trusted-window", "5", "trusted-lock", "0"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("trusted-lock: 0 is out of range (allowed 1..999999)"));
  // The window's new value of 5 was in range by itself, but it came with a bad pair, so the old
  // value 1 must remain.
  EXPECT_EQ(ok({"config", "trusted-window"})["value"], 1);
  // Several pairs keep the feature switch as it was.
  EXPECT_EQ(ok({"status"})["enabled"], true);

  Outcome table = run({"config"});
  EXPECT_EQ(table.status, 0);
  EXPECT_THAT(table.out, MatchesRegex("SETTING +VALUE +RANGE +MEANING\n(.*\n){15}"));
  EXPECT_THAT(table.out, HasSubstr("trusted-lock             999999  1..999999"));
  EXPECT_THAT(table.out, HasSubstr("untrusted-consecutive    100     0..99999"));
}

// Each pair is stored by itself: a setting not given is not written back as
// read (here a row another party stored out of range, which a write of all
// settings refuses), nor is the feature switch rewritten.
TEST_F(VarnexctlTest, ConfigPairsStoreOnlyTheirSettings) {
  ok({"sweep"});  // a change, so the database exists
  // This row is read back as untrusted-window, whose value 0 is outside its range. The command
  // would refuse to store it, so it is written directly.
  sql("INSERT INTO config VALUES (2, 0)");
  // Unquoted and with a comment behind it, unlike the line enable_switch() writes, so that a
  // rewrite by varnexctl would very likely change the text.
  write_file("/etc/peltoinfo.conf", "varnex=yes # on\n");
  // Taken before and after the change to compare inode numbers. A file that is replaced by
  // renaming a new one over it gets another inode even when the text is the same, which a
  // comparison of the contents would miss.
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(path("/etc/peltoinfo.conf").c_str(), &before), 0);

  json all = ok({"config", "trusted-attempts", "4", "trusted-lock", "60"});
  EXPECT_EQ(all["settings"]["trusted-attempts"], 4);
  EXPECT_EQ(all["settings"]["trusted-lock"], 60);
  EXPECT_EQ(all["settings"]["untrusted-window"], 0) << "the foreign row stays as it stands";
  ASSERT_EQ(stat(path("/etc/peltoinfo.conf").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the settings file was rewritten";
  EXPECT_EQ(read_file("/etc/peltoinfo.conf"), "varnex=yes # on\n");
  EXPECT_EQ(ok({"status"})["enabled"], true);
}

// Follows one token through its life, so each step builds on the last: alice owns it, bob trusts
// it and becomes its owner, both trusts are withdrawn, and then the token is destroyed.
TEST_F(VarnexctlTest, TokensAreIssuedTrustedListedUntrustedAndDestroyed) {
  // Taken before the token is issued, as the lower bound for its creation time.
  const time_t before = time(nullptr);
  json t = issue("alice");
  const std::string token = t["text"], id = t["token"]["id"];
  EXPECT_EQ(token.size(), 86u);
  EXPECT_EQ(id.size(), 43u);
  // The id covers the first 32 bytes, or 256 bits. 42 characters hold 252 of them; the 43rd holds
  // the last 4 bits, followed in the token by 2 bits of the next byte and in the id by zeros. So
  // the two texts need to agree in just 42 characters.
  EXPECT_EQ(token.substr(0, 42), id.substr(0, 42));
  EXPECT_EQ(t["token"]["owner"], json({{"uid", kAlice}, {"name", "alice"}}));

  json list = ok({"tokens"});
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["offset"], 0);
  EXPECT_EQ(list["limit"], nullptr);
  ASSERT_EQ(list["tokens"].size(), 1u);
  json row = list["tokens"][0];
  EXPECT_EQ(row, t["token"]) << "a token row is the same object wherever it appears";
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["ip"], "192.0.2.1");
  EXPECT_EQ(row["agent"], "Firefox/128");
  EXPECT_GE(row["created"].get<int64_t>(), before);
  EXPECT_EQ(row["last_used"], row["created"]);

  // The token is read from standard input, which keeps it out of ps.
  json info = ok({"token", "info", "-", "--user", "alice"}, token + "\n");
  EXPECT_EQ(info["token"], row);
  EXPECT_EQ(info["valid"], true);
  EXPECT_EQ(info["trusted"], true);
  EXPECT_EQ(info["lock"]["locked"], false);
  EXPECT_EQ(info["lock"]["until"], nullptr);
  // The token is as valid as before; trust is a matter between a token and one account.
  EXPECT_EQ(ok({"token", "info", token, "--user", "bob"})["trusted"], false);

  EXPECT_EQ(
      ok({"trust", "--user", "bob", token, "--ip", "198.51.100.7", "--agent", "curl/8"})["trusted"],
      true);
  // With --user the listing is of trusts, each with its token inside. The address and agent of the
  // trust are those given when bob trusted it, not those of the token's issue.
  json bobs = ok({"tokens", "--user", "bob"});
  EXPECT_EQ(bobs["user"], json({{"uid", kBob}, {"name", "bob"}}));
  EXPECT_EQ(bobs["total"], 1);
  EXPECT_EQ(bobs["trusts"][0]["token"]["id"], id);
  // Trusting makes bob the token's owner.
  EXPECT_EQ(bobs["trusts"][0]["token"]["owner"], bobs["user"]);
  EXPECT_EQ(bobs["trusts"][0]["ip"], "198.51.100.7");
  EXPECT_EQ(ok({"token", "info", token, "--user", std::to_string(kBob)})["trusted"], true);

  Outcome human = run({"tokens", "--user", "bob"});
  // The id goes into the pattern unescaped, which works because base64url has no character that is
  // special there. The parentheses and dots of the fixed text are escaped.
  EXPECT_THAT(human.out, MatchesRegex("ID +OWNER +TRUSTED SINCE +LOCKED +ADDRESS +AGENT\n" + id +
                                      "  bob \\(uid 2002\\)  " + kIsoUtc +
                                      "  no      198\\.51\\.100\\.7  curl/8\n"
                                      "showing 1-1 of 1 token trusted by bob \\(uid 2002\\)\n"));

  // Withdrawing a trust can be repeated: the second time succeeds and reports nothing removed.
  EXPECT_EQ(ok({"untrust", "--user", "bob", "--id", id})["removed"][0]["id"], id);
  EXPECT_EQ(ok({"untrust", "--user", "bob", "--id", id})["removed"], json::array());
  EXPECT_EQ(run({"untrust", "--user", "bob", "--id", id}).out,
            "withdrew 0 trusts of bob (uid 2002)\n");
  // Alice's own trust outlived both the change of owner and the withdrawal of bob's trust.
  EXPECT_EQ(run({"untrust", "--user", "alice", "--all"}).out,
            "withdrew 1 trust of alice (uid 2001)\n  token " + id + "\n");
  EXPECT_EQ(ok({"tokens", "--user", "alice"})["total"], 0);
  EXPECT_EQ(ok({"tokens"})["total"], 1) << "untrusting keeps the token";

  EXPECT_EQ(ok({"token", "destroy", token})["destroyed"]["id"], id);
  EXPECT_EQ(ok({"tokens"})["total"], 0);
  for (const char *cmd : {"info", "destroy"}) {
    Outcome gone = run({"token", cmd, token});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "varnexctl: no token with id " + id + " is recorded\n");
  }
  // --verbose shows the library's own diagnostics beside ours.
  Outcome verbose = run({"token", "info", token, "-v"});
  EXPECT_EQ(verbose.status, 1);
  EXPECT_THAT(verbose.err, HasSubstr("key:"));
  // Text of the library, matched letter for letter.
  EXPECT_THAT(verbose.err, HasSubstr("no info founded for token " + id + "!\n"));
  EXPECT_THAT(verbose.err, HasSubstr("varnexctl: no token with id " + id + " is recorded\n"));

  // A well-formed token that was never issued is not trusted.
  std::string forged = issue("alice")["text"];
  // Character 50 holds bits 300 to 305 of the token, in bytes 37 and 38, past the 32 bytes that
  // form the id. The id therefore stays that of a recorded token and just the signature is wrong.
  // Swapping 'A' and 'B' makes sure that the character really changes.
  forged[50] = forged[50] == 'A' ? 'B' : 'A';
  Outcome refused = run({"trust", "--user", "bob", forged});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("is not valid (not signed by the current signing key)"));
}

// The account limit is at its default of 5, so four failures are counted without a lock and the
// fifth sets it and sends the notice.
TEST_F(VarnexctlTest, FiveFailuresLockTheAccountAndNotifyItsOwner) {
  for (int i = 1; i <= 4; ++i) {
    json f = ok({"fail", "--user", "alice", "--ip", "203.0.113.9", "--agent", "bot"});
    EXPECT_EQ(f["against"], "account");
    EXPECT_EQ(f["lock"]["locked"], false) << i;
    EXPECT_EQ(f["lock"]["failures"], i);
  }
  EXPECT_FALSE(exists("/var/log/peltonotify.log"));
  // Taken just before the fifth failure. The lock ends 30 minutes, or 1800 seconds, later; the
  // tolerance of 5 seconds covers the time the command takes.
  const time_t now = time(nullptr);
  json f = ok({"fail", "--user", "alice", "--ip", "203.0.113.9", "--agent", "bot"});
  EXPECT_EQ(f["lock"]["locked"], true);
  EXPECT_EQ(f["notified"], true);
  EXPECT_NEAR(f["lock"]["until"].get<double>(), static_cast<double>(now + 30L * 60), 5);

  auto notes = notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["tag"], "VarnexUntrustLock");
  EXPECT_EQ(notes[0]["vars"]["%USERNAME%"], "alice");
  EXPECT_EQ(notes[0]["vars"]["%VARNEX_ATTEMPTS%"], "5");
  EXPECT_EQ(notes[0]["vars"]["%HOSTNAME%"], "lockhost.example");
  // mail() waits for the processes the command left behind, so the text is complete when it is
  // read.
  EXPECT_THAT(mail(), HasSubstr("To: alice@example.org"));

  json locked = ok({"locked", "accounts"});
  // Asking for one kind of lock leaves the other key out altogether, rather than giving it an
  // empty list.
  EXPECT_FALSE(locked.contains("tokens"));
  EXPECT_EQ(locked["accounts"]["total"], 1);
  json e = locked["accounts"]["entries"][0];
  EXPECT_EQ(e["user"], json({{"uid", kAlice}, {"name", "alice"}}));
  EXPECT_EQ(e["lock"], f["lock"]) << "a lock is the same object wherever it appears";
  EXPECT_EQ(e["lock"]["ip"], "203.0.113.9");
  EXPECT_EQ(e["lock"]["agent"], "bot");
  // Exact, unlike the check against the clock above, because both ends come from the same stored
  // lock.
  EXPECT_EQ(e["lock"]["until"].get<int64_t>() - e["lock"]["since"].get<int64_t>(), 30 * 60);
  EXPECT_EQ(ok({"locked"})["tokens"]["total"], 0);
  EXPECT_EQ(ok({"status"})["counts"]["locked_accounts"], 1);

  Outcome human = run({"locked"});
  EXPECT_EQ(human.status, 0);
  EXPECT_THAT(human.out, MatchesRegex("no locked tokens\n\n"
                                      "USER +UID +LOCKED SINCE +LOCKED UNTIL +ADDRESS +AGENT\n"
                                      "alice  2001  " +
                                      kIsoUtc + "  " + kIsoUtc +
                                      "  203\\.0\\.113\\.9  bot\n"
                                      "showing 1-1 of 1 locked account\n"));

  // A lock set for a uid the host does not know cannot be announced (the
  // fifth failure begins the lock, and only a lock that begins is announced).
  for (int i = 0; i < 4; ++i) run({"fail", "--user", "4000"});
  // The failure is recorded and the lock set although the status is 1, so the document still has
  // to be printed on standard output beside the error.
  Outcome unknown = run({"fail", "--user", "4000", "--json"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("the account is locked, but its owner could not be notified"));
  EXPECT_EQ(unknown.doc()["lock"]["locked"], true);

  EXPECT_EQ(ok({"unlock", "--user", "alice"}),
            json({{"tokens", json::array()},
                  {"accounts",
                   {{{"user", {{"uid", kAlice}, {"name", "alice"}}},
                     {"was_locked", true},
                     {"failures_forgotten", 5}}}}}));
  // The first unlock forgot the five failures, so a repeated one finds no lock and nothing to
  // forget.
  EXPECT_EQ(run({"unlock", "--user", "alice"}).out,
            "alice (uid 2001) was not locked; forgot 0 counted failures\n");
  EXPECT_EQ(ok({"locked", "accounts"})["accounts"]["total"], 1) << "uid 4000 stays locked";
}

TEST_F(VarnexctlTest, FailuresWithATrustedTokenLockTheTokenNotTheAccount) {
  // Lowered from the default of 10 so that three failures are enough.
  ok({"config", "trusted-attempts", "3"});
  const json mine_t = issue("alice");
  const std::string mine = mine_t["text"], mine_id = mine_t["token"]["id"];
  // A second token of the same owner that collects no failures, to show that the lock falls on one
  // token and not on all of alice's.
  const std::string spare_id = issue("alice")["token"]["id"];
  const std::string theirs = issue("bob")["text"];
  for (int i = 1; i <= 3; ++i) {
    json f = ok({"fail", "--user", "alice", "--token", mine, "--ip", "192.0.2.44"});
    EXPECT_EQ(f["against"], "token");
    EXPECT_EQ(f["token"]["id"], mine_id);
    // Locked with the third failure and not before.
    EXPECT_EQ(f["lock"]["locked"], i == 3);
  }
  // A token alice does not trust counts against her account instead.
  Outcome other = run({"fail", "--user", "alice", "--token", theirs});
  EXPECT_EQ(other.status, 0);
  EXPECT_THAT(
      other.out,
      HasSubstr("recorded against account alice (uid 2001) (the token is not a valid device "
                "token it trusts); not locked"));

  json locked = ok({"locked", "tokens"});
  EXPECT_FALSE(locked.contains("accounts"));
  ASSERT_EQ(locked["tokens"]["total"], 1);
  EXPECT_EQ(locked["tokens"]["entries"][0]["token"]["id"], mine_id);
  EXPECT_EQ(locked["tokens"]["entries"][0]["token"]["owner"]["name"], "alice");
  EXPECT_EQ(locked["tokens"]["entries"][0]["lock"]["ip"], "192.0.2.44");
  json info = ok({"token", "info", mine});
  EXPECT_EQ(info["lock"], locked["tokens"]["entries"][0]["lock"]);
  // Alice's account has one counted failure, from the token she does not trust, well below the
  // limit of 5. The three failures with her own token were not added to it.
  EXPECT_EQ(ok({"locked", "accounts"})["accounts"]["total"], 0);

  EXPECT_EQ(ok({"unlock", "--id", spare_id})["tokens"][0]["was_locked"], false);
  json u = ok({"unlock", "--id", mine_id})["tokens"][0];
  EXPECT_EQ(u["token"]["id"], mine_id);
  EXPECT_EQ(u["was_locked"], true);
  EXPECT_EQ(u["failures_forgotten"], 3);
  EXPECT_EQ(ok({"token", "info", mine})["lock"]["locked"], false);
}

TEST_F(VarnexctlTest, UnlockAllLiftsEveryLock) {
  // A limit of 1 locks the token at the first failure, which keeps the preparation short.
  ok({"config", "trusted-attempts", "1"});
  json t = issue("bob");
  ok({"fail", "--user", "bob", "--token", t["text"]});
  for (int i = 0; i < 5; ++i) ok({"fail", "--user", "alice"});
  json u = ok({"unlock", "--all"});
  ASSERT_EQ(u["tokens"].size(), 1u);
  // The report of an unlock shows the same token object as the listing, and the token itself is
  // still there.
  EXPECT_EQ(u["tokens"][0]["token"], ok({"tokens"})["tokens"][0]);
  ASSERT_EQ(u["accounts"].size(), 1u);
  EXPECT_EQ(u["accounts"][0]["user"]["uid"], kAlice);
  EXPECT_EQ(u["accounts"][0]["failures_forgotten"], 5);
  json left = ok({"locked"});
  EXPECT_EQ(left["tokens"]["total"], 0);
  EXPECT_EQ(left["accounts"]["total"], 0);
}

// The total counts the matching rows and not those shown, so it stays 5 whatever offset and limit
// are given.
TEST_F(VarnexctlTest, ListingsPageThroughTheLibraryWithATotal) {
  for (int i = 0; i < 5; ++i) issue("alice", "192.0.2." + std::to_string(i));
  json all = ok({"tokens"});
  ASSERT_EQ(all["tokens"].size(), 5u);
  json page = ok({"tokens", "--offset", "1", "--limit", "2"});
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(page["offset"], 1);
  EXPECT_EQ(page["limit"], 2);
  // Offset 1 skips the first entry and limit 2 takes the next two: entries 1 and 2 of the full
  // list.
  EXPECT_EQ(page["tokens"], json({all["tokens"][1], all["tokens"][2]}));
  // A limit of 0 is a way to get the count alone.
  json counted = ok({"tokens", "--limit", "0"});
  EXPECT_EQ(counted["total"], 5);
  EXPECT_TRUE(counted["tokens"].empty());
  EXPECT_EQ(ok({"tokens", "--user", "alice", "--offset", "4"})["trusts"].size(), 1u);

  Outcome past = run({"tokens", "--offset", "9"});
  // An offset past the end is not an error; the text says so, and no header is printed.
  EXPECT_EQ(past.out, "showing none of the 5 tokens (offset 9)\n");
  Outcome human = run({"tokens", "--offset", "3"});
  EXPECT_THAT(
      human.out,
      MatchesRegex(
          "ID +OWNER +CREATED +LAST USED +ADDRESS +AGENT\n(.*\n){2}showing 4-5 of 5 tokens\n"));
  EXPECT_EQ(run({"locked", "accounts"}).out, "no locked accounts\n");
}

// Listings longer than a page are walked page by page and still print as
// one document and one table: the same text a whole listing gives.
TEST_F(VarnexctlTest, ListingsOfManyPagesPrintAsOne) {
  issue("alice");  // the database
  // The issued token served to create the database. It is removed so that the rows inserted next
  // have the numbers 1 to 2500 to themselves.
  sql("DELETE FROM token");
  // Even rows belong to alice and odd ones to uid 4242, which the host does not know. The ids are
  // random, while times and addresses count up, so the order seen below cannot come from the ids.
  sql("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2500) "
      "INSERT INTO token SELECT randomblob(32), i, CASE i % 2 WHEN 0 THEN " +
      std::to_string(kAlice) + " ELSE 4242 END, i, 'ip' || i, 'agent' FROM c");
  // Lock i began i seconds ago, so uid 101200 has the oldest one and is listed first. The oldest
  // is 1200 seconds old and a lock lasts 1800, which leaves the test 600 seconds before locks
  // begin to run out.
  sql("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1200) "
      "INSERT INTO ujail SELECT 100000 + i, strftime('%s','now') - i, '', '' FROM c");
  // Again the highest row has the oldest lock: row 1100, an even one and thus alice's, comes
  // first, followed by row 1099 of uid 4242.
  sql("INSERT INTO tjail SELECT nonce, strftime('%s','now') - rowid, 'ip', 'agent' FROM token "
      "WHERE rowid <= 1100");
  // In the last of these the tokens end exactly at the offset, so an empty list has to be followed
  // by one of 50 accounts in the same document.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"tokens", "--json"},
        std::vector<std::string>{"locked", "accounts", "--json"},
        std::vector<std::string>{"locked", "tokens", "--json"},
        std::vector<std::string>{"locked", "--json"},
        std::vector<std::string>{"locked", "--json", "--offset", "1100", "--limit", "50"}}) {
    Outcome r = run(args);
    ASSERT_EQ(r.status, 0);
    // Parsing the output and writing it again must give the same bytes. This checks the commas and
    // indentation where pages meet and also the order of keys, which the JSON library sorts.
    EXPECT_EQ(r.out, json::parse(r.out).dump(2) + "\n") << args[1];
  }
  json both = ok({"locked"});
  EXPECT_EQ(both["tokens"]["total"], 1100);
  ASSERT_EQ(both["tokens"]["entries"].size(), 1100u);
  EXPECT_EQ(both["accounts"]["entries"].size(), 1200u);
  // Oldest lock first (token 1100, alice's); each token's owner by its row.
  const json &first = both["tokens"]["entries"][0];
  EXPECT_EQ(first["lock"]["ip"], "ip");
  EXPECT_EQ(first["lock"]["until"].get<int64_t>() - first["lock"]["since"].get<int64_t>(), 30 * 60);
  EXPECT_EQ(first["token"]["owner"], json({{"uid", kAlice}, {"name", "alice"}}));
  EXPECT_EQ(both["tokens"]["entries"][1]["token"]["owner"]["uid"], 4242);
  // 1200 accounts less the 1100 skipped.
  EXPECT_EQ(ok({"locked", "--offset", "1100"})["accounts"]["entries"].size(), 100u);
  Outcome columns = run({"locked"});
  EXPECT_THAT(columns.out, StartsWith("TOKEN ID "));
  EXPECT_THAT(columns.out, HasSubstr("\nshowing 1-1100 of 1100 locked tokens\n\nUSER "));
  EXPECT_THAT(columns.out, EndsWith("\nshowing 1-1200 of 1200 locked accounts\n"));
  // --numeric names nobody: the uid alone, as for an account the host lacks.
  EXPECT_EQ(ok({"tokens", "--numeric", "--limit", "2"})["tokens"][1]["owner"],
            json({{"uid", kAlice}, {"name", nullptr}}));
  EXPECT_EQ(ok({"locked", "tokens", "--numeric"})["tokens"]["entries"][0]["token"]["owner"],
            json({{"uid", kAlice}, {"name", nullptr}}));
  Outcome numeric = run({"tokens", "--numeric"});
  // Agents and addresses in the inserted rows do not contain the name, so it could come from the
  // owner column alone.
  EXPECT_THAT(numeric.out, Not(HasSubstr("alice")));
  EXPECT_THAT(numeric.out, HasSubstr("uid " + std::to_string(kAlice)));
  json all = ok({"tokens"});
  ASSERT_EQ(all["tokens"].size(), 2500u);
  EXPECT_EQ(all["tokens"][0]["ip"], "ip1");
  EXPECT_EQ(all["tokens"][2499]["ip"], "ip2500");
  EXPECT_EQ(all["tokens"][1]["owner"], json({{"uid", kAlice}, {"name", "alice"}}));
  EXPECT_EQ(all["tokens"][0]["owner"]["uid"], 4242);
  // Names are asked for ahead of the rows, on threads: each row still comes
  // in its turn, with its own owner's name.
  for (size_t i = 0; i < all["tokens"].size(); ++i) {
    const json &t = all["tokens"][i];
    // Fatal checks inside the loops, so that a shifted list stops at the first wrong row and does
    // not report thousands.
    ASSERT_EQ(t["ip"], "ip" + std::to_string(i + 1));
    ASSERT_EQ(t["owner"]["name"], t["owner"]["uid"] == kAlice ? json("alice") : json(nullptr));
  }
  // Entries 999 to 2000 of the full list, since 999 + 1002 gives 2001 as the end that is not
  // included.
  json span = ok({"tokens", "--offset", "999", "--limit", "1002"});
  EXPECT_EQ(span["total"], 2500);
  EXPECT_EQ(span["tokens"],
            json(std::vector<json>(all["tokens"].begin() + 999, all["tokens"].begin() + 2001)));
  json locks = ok({"locked", "accounts"});
  EXPECT_EQ(locks["accounts"]["entries"].size(), 1200u);
  for (size_t i = 0; i < locks["accounts"]["entries"].size(); ++i)  // each owner of its own
    ASSERT_EQ(locks["accounts"]["entries"][i]["user"]["uid"], 101200 - i);
  // One header line, a line per row, the page line.
  Outcome human = run({"tokens"});
  EXPECT_THAT(human.out, StartsWith("ID "));
  // The first and the last place of this heading are the same, so the header was not repeated for
  // later pages.
  EXPECT_EQ(human.out.rfind("LAST USED"), human.out.find("LAST USED"));
  // 2500 rows, one header and one closing line.
  EXPECT_EQ(std::count(human.out.begin(), human.out.end(), '\n'), 2502);
  EXPECT_THAT(human.out, EndsWith("\nshowing 1-2500 of 2500 tokens\n"));
}

// The question goes to standard error, which keeps standard output for the result. Both a "n" and
// an empty standard input count as no, so a script without --yes changes nothing.
TEST_F(VarnexctlTest, RevokeAllAsksFirst) {
  const std::string token = issue("alice")["text"];
  issue("bob");
  Outcome no = run({"token", "revoke-all"}, "n\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_THAT(no.err, HasSubstr("Replace the signing key? All 2 device tokens stop working"));
  EXPECT_THAT(no.err, HasSubstr("varnexctl: not confirmed; nothing was changed"));
  Outcome eof = run({"token", "revoke-all"});
  EXPECT_EQ(eof.status, 1);
  EXPECT_EQ(ok({"tokens"})["total"], 2);

  Outcome yes = run({"token", "revoke-all"}, "y\n");
  EXPECT_EQ(yes.status, 0);
  EXPECT_EQ(yes.out, "replaced the signing key: 2 tokens revoked\n");
  EXPECT_EQ(ok({"tokens"})["total"], 0);
  // The token was deleted with the old key, so looking it up fails just as for one that was never
  // issued.
  EXPECT_EQ(run({"token", "info", token}).status, 1);
  // With --yes nothing is read from standard input, which is empty here. No tokens are left, and
  // replacing the key again is still a success.
  EXPECT_EQ(ok({"token", "revoke-all", "--yes"}), json({{"revoked", 0}}));
  // Tokens issued after the new key validate again.
  EXPECT_EQ(ok({"token", "info", issue("alice")["text"]})["valid"], true);
}

// A wrap key file the library cannot use would leave revoke-all, the way
// out of a lost key, failing as well.
TEST_F(VarnexctlTest, RevokeAllReplacesAnUnusableWrapKey) {
  const std::string key = path("/etc/peltovarnex/wrap.key");
  const struct {
    std::string content;  // a directory when empty and dir is set
    bool dir;
    std::string found;
  } cases[] = {{"", false, "holds 0 bytes, not 32"},
               {std::string(16, 'k'), false, "holds 16 bytes, not 32"},
               {std::string(33, 'k'), false, "holds 33 bytes, not 32"},
               {"", true, "is a directory, not a key file"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.found);
    // Issuing a token makes sure that there is a key file to take away; in later rounds it also
    // uses the key that the previous revoke-all wrote.
    issue("alice");
    ASSERT_EQ(unlink(key.c_str()), 0);
    if (c.dir)
      ASSERT_EQ(mkdir(key.c_str(), 0700), 0);
    else
      write_file("/etc/peltovarnex/wrap.key", c.content, 0600);

    Outcome r = run({"token", "revoke-all", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The unusable key is moved aside under a name that begins with its own and ".unusable.", and
    // the message says where, so its content is not lost.
    EXPECT_THAT(r.err,
                HasSubstr("varnexctl: the wrap key " + key + " " + c.found +
                          "; a new one replaces it\nvarnexctl: moved it to " + key + ".unusable."));
    struct stat st {};
    // The path must again hold a regular file of 32 bytes, also in the round where a directory
    // stood there.
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(ok({"tokens"})["total"], 0);
    // A fresh token that validates shows that the new key can be used and does not merely have the
    // right size.
    EXPECT_EQ(ok({"token", "info", issue("bob")["text"]})["valid"], true);
  }
}

// The first sweep runs while all accounts exist and must remove nothing, so what the second one
// removes is due to carol's disappearance alone.
TEST_F(VarnexctlTest, SweepRemovesWhatVanishedAccountsLeft) {
  const std::string carols = issue("carol")["token"]["id"];
  const std::string alices = issue("alice")["token"]["id"];
  for (int i = 0; i < 5; ++i) ok({"fail", "--user", "carol"});
  EXPECT_EQ(ok({"sweep"})["removed"],
            json({{"tokens", json::array()}, {"account_locks", json::array()}}));

  // Cuts the text from the start of carol's line to the start of nobody's. The next command is a
  // new process and sees the shorter list.
  std::string passwd = kPasswd;
  passwd.erase(passwd.find("carol:"), passwd.find("nobody:") - passwd.find("carol:"));
  write_file("/nss/passwd", passwd);
  json removed = ok({"sweep"})["removed"];
  ASSERT_EQ(removed["tokens"].size(), 1u);
  EXPECT_EQ(removed["tokens"][0]["id"], carols);
  // The name is null because it can no longer be looked up; the uid comes from the database.
  EXPECT_EQ(removed["tokens"][0]["owner"], json({{"uid", kCarol}, {"name", nullptr}}));
  EXPECT_EQ(removed["account_locks"], json({{{"uid", kCarol}, {"name", nullptr}}}));
  json left = ok({"tokens"});
  ASSERT_EQ(left["total"], 1);
  EXPECT_EQ(left["tokens"][0]["id"], alices);
  // The vanished account is still named by its uid.
  EXPECT_EQ(ok({"tokens", "--user", std::to_string(kCarol)})["user"],
            json({{"uid", kCarol}, {"name", nullptr}}));
  EXPECT_EQ(run({"sweep"}).out,
            "removed 0 tokens and 0 account locks (of vanished accounts, or trusted and used by "
            "nobody for a day)\n");
}

TEST_F(VarnexctlTest, ClientTextsCannotDriveTheTerminal) {
  // An escape sequence that clears the screen, a backslash and a line break: the three kinds of
  // character that the table has to change.
  const std::string agent = "evil\x1b[2J\\agent\n";
  issue("alice", "", agent);
  Outcome human = run({"tokens"});
  EXPECT_EQ(human.out.find('\x1b'), std::string::npos);
  // The backslash is doubled so that an escape can be told from the same characters in the
  // client's own text, and the escaped line break keeps the row on one line.
  EXPECT_THAT(human.out, HasSubstr("  evil\\x1b[2J\\\\agent\\x0a\n"));
  EXPECT_EQ(ok({"tokens"})["tokens"][0]["agent"], agent) << "JSON keeps the text exactly";
}

// What may reach a terminal: UTF-8 without C0 controls (but line breaks and
// tabs), DEL or C1 controls, raw (0x9b) or encoded (C2 9B). Empty when the
// text is safe, else the offset and byte of the first offender.
std::string terminal_unsafe(const std::string &text) {
  // Steps from one character to the next, by the length that the first byte announces.
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The length by the first byte. Bytes 0x80 to 0xC1 and those above 0xF4 cannot begin a
    // character and get 0, which is how a lone 0x9b is caught.
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    // The length is checked before the following bytes are read, so a character cut off at the end
    // of the text is reported and not read past.
    bool ok = n > 0 && i + n <= text.size();
    for (size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (n == 1) ok = (c >= 0x20 || c == '\n' || c == '\t') && c != 0x7f;
    // C2 80 to C2 9F encode U+0080 to U+009F, the C1 controls. From C2 A0 on the characters are
    // printable, so this tests the second byte alone.
    if (n == 2 && ok) ok = !(c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    // The byte is given in decimal: a raw 0x9b at the start gives "byte 155 at 0".
    if (!ok) return "byte " + std::to_string(c) + " at " + std::to_string(i);
    i += n;
  }
  return "";
}

// User names come from the user database and reach the terminal as any
// client's text does: controls escaped, C1 ones (raw or in UTF-8) too, and
// other UTF-8 as it is.
TEST_F(VarnexctlTest, UserNamesAndC1ControlsCannotDriveTheTerminal) {
  // Four names: an escape sequence, a raw C1 byte, the same control in UTF-8, and an ordinary
  // accented letter that has to pass unchanged. The literals are split after \x9b because the
  // following "2" would otherwise be read as part of the hex number.
  write_file("/nss/passwd", std::string(kPasswd) +
                                "ev\x1b[31mil:x:2004:2004::/home/e:/bin/sh\n"
                                "c1\x9b"
                                "2J:x:2005:2005::/home/c:/bin/sh\n"
                                "u\xc2\x9b"
                                "2J:x:2006:2006::/home/u:/bin/sh\n"
                                "zo\xc3\xab:x:2007:2007::/home/z:/bin/sh\n");
  // Puts an encoded C1 control, a raw one, DEL and an accented letter into one text.
  const std::string agent = "agent\xc2\x9b[2J\x9b\x7f\xc3\xa9";
  std::string token = issue("2004", "192.0.2.9", agent)["text"];
  // By uid, which spares the test from passing the odd names as arguments here.
  for (const char *uid : {"2005", "2006", "2007"}) issue(uid);
  // Covers successes as well as errors that repeat an argument. The status is not checked, as the
  // loop is about the bytes that reach either stream.
  const std::vector<std::vector<std::string>> commands = {
      {"fail", "--user", "2004"},
      {"fail", "--user", "ev\x1b[31mil"},
      {"tokens"},
      {"tokens", "--user", "2004"},
      {"token", "info", token, "--user", "2004"},
      {"status", "--user", "2005"},
      {"locked"},
      {"untrust", "--user", "2006", "--all"},
      {"unlock", "--user", "2004"},
      {"tokens", "--user", "no\x1b[2Jbody"},
      {"config",
       "\x9b"
       "2J"},
      {"frob\xc2\x9bnicate"},
  };
  for (const auto &args : commands) {
    Outcome r = run(args);
    EXPECT_EQ(terminal_unsafe(r.out), "") << ::testing::PrintToString(args) << "\n" << r.out;
    EXPECT_EQ(terminal_unsafe(r.err), "") << ::testing::PrintToString(args) << "\n" << r.err;
    auto json_args = args;
    json_args.push_back("--json");
    Outcome j = run(json_args);
    EXPECT_EQ(terminal_unsafe(j.out + j.err), "") << ::testing::PrintToString(json_args) << "\n"
                                                  << j.out << j.err;
  }
  EXPECT_THAT(run({"tokens", "--user", "2004"}).out, HasSubstr("ev\\x1b[31mil (uid 2004)"));
  EXPECT_THAT(run({"tokens", "--user", "2005"}).out, HasSubstr("c1\\x9b2J (uid 2005)"));
  EXPECT_THAT(run({"tokens", "--user", "2006"}).out, HasSubstr("u\\xc2\\x9b2J (uid 2006)"));
  EXPECT_THAT(run({"tokens", "--user", "2007"}).out, HasSubstr("zo\xc3\xab (uid 2007)"));
  EXPECT_THAT(run({"tokens"}).out, HasSubstr("agent\\xc2\\x9b[2J\\x9b\\x7f\xc3\xa9"));
  // JSON keeps every text exactly: DEL and C1 controls go as \u escapes.
  json listed = ok({"tokens", "--user", "2004"});
  EXPECT_EQ(listed["user"]["name"], "ev\x1b[31mil");
  // The raw 0x9b is not valid UTF-8 and cannot stand in a JSON text, so it is read back as U+FFFD,
  // the bytes EF BF BD. The other characters return unchanged.
  EXPECT_EQ(listed["trusts"][0]["agent"], "agent\xc2\x9b[2J\xef\xbf\xbd\x7f\xc3\xa9");
  EXPECT_EQ(ok({"tokens", "--user", "2006"})["user"]["name"],
            "u\xc2\x9b"
            "2J");
}

// The library would ignore the root and work on the host's own files: the
// command stops instead. Unprivileged, so that even a varnexctl that went on
// could change nothing on the host.
TEST_F(VarnexctlTest, StopsWhenTheRootIsNotTrusted) {
  // Write permission for the group is enough for the root to be refused.
  ASSERT_EQ(chmod(root_.c_str(), 0775), 0);
  // One command that reads and one that writes; neither may fall back to the host's own files.
  for (const char *cmd : {"status", "disable"}) {
    Outcome r = run({cmd}, "", geteuid() == 0);
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.err,
              "varnexctl: VARNEX_ROOT is not used: " + root_ +
                  " is writable by group or others (unset it to work on this host's own files)\n");
  }
  EXPECT_FALSE(exists("/var/lib/peltovarnex"));
}

TEST_F(VarnexctlTest, AUserWithoutAccessIsToldPlainly) {
  ok({"sweep"});  // the database now exists, owned by this user
  // Root is not held back by file modes, so there are two ways to lose access: as root the command
  // drops to nobody, and otherwise the test takes away its own rights to the directory.
  bool as_nobody = geteuid() == 0;
  if (!as_nobody) {
    ASSERT_EQ(chmod(path("/var/lib/peltovarnex").c_str(), 0), 0);
  }
  Outcome r = run({"status"}, "", as_nobody);
  // Given back at once, before the checks, so that the directory can be removed when the test
  // ends.
  if (!as_nobody) chmod(path("/var/lib/peltovarnex").c_str(), 0700);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              MatchesRegex("varnexctl: cannot open the database: permission denied on .*/var/lib/"
                           "peltovarnex[^\n]* \\(varnexctl must run as root\\)\n"));
  // Checked just as root: an ordinary user owns the settings file of this root and could change
  // it.
  if (as_nobody) {
    Outcome sw = run({"disable"}, "", true);
    EXPECT_EQ(sw.status, 1);
    EXPECT_THAT(sw.err, HasSubstr("cannot change the feature switch in " +
                                  path("/etc/peltoinfo.conf") + ": permission denied"));
  }
}

TEST_F(VarnexctlTest, StatusOfOneAccountSaysWhyItCannotSignIn) {
  ok({"config", "trusted-attempts", "2"});
  const json phone = issue("alice", "192.0.2.10", "Phone/1");
  const json laptop = issue("alice", "192.0.2.11", "Laptop/2");
  ok({"trust", "--user", "alice", issue("bob")["text"]});  // bob's token, which alice trusts too
  // With the limit lowered to 2, the second failure locks the phone's token and leaves the
  // account's own count alone.
  for (int i = 0; i < 2; ++i) ok({"fail", "--user", "alice", "--token", phone["text"]});
  for (int i = 0; i < 5; ++i)
    ok({"fail", "--user", "alice", "--ip", "203.0.113.9", "--agent", "bot"});

  json s = ok({"status", "--user", "alice"});
  EXPECT_EQ(s["user"], json({{"uid", kAlice}, {"name", "alice"}}));
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["lock"]["locked"], true);
  EXPECT_EQ(s["lock"]["ip"], "203.0.113.9");
  EXPECT_EQ(s["lock"]["failures"], 5);
  EXPECT_EQ(s["lock"]["attempts"], 5);
  EXPECT_EQ(s["lock"]["until"].get<int64_t>() - s["lock"]["since"].get<int64_t>(), 30 * 60);
  ASSERT_EQ(s["trusts"].size(), 3u);
  // Looked up by id so that the checks of the phone and the laptop do not depend on the order of
  // the two, which may have been issued within the same second.
  std::map<std::string, json> by_id;
  for (const auto &t : s["trusts"]) by_id[t["token"]["id"]] = t;
  EXPECT_EQ(by_id[phone["token"]["id"]]["lock"]["locked"], true);
  EXPECT_EQ(by_id[phone["token"]["id"]]["token"]["owner"]["name"], "alice");
  EXPECT_EQ(by_id[laptop["token"]["id"]]["lock"]["locked"], false);
  EXPECT_EQ(s["trusts"][2]["token"]["owner"]["name"], "alice") << "trusting made alice its owner";

  Outcome human = run({"status", "--user", "alice"});
  EXPECT_EQ(human.status, 0);
  // Matches the account part line by line, then the table with one header and three rows. The
  // count of 2 not locked is the three trusted tokens less the phone.
  EXPECT_THAT(
      human.out,
      MatchesRegex("account: +alice \\(uid 2001\\)\n"
                   "locked: +yes, until " +
                   kIsoUtc + " \\(since " + kIsoUtc +
                   "\\)\n"
                   "locked by: +a failure from 203\\.0\\.113\\.9, agent bot\n"
                   "failures: +5 failures in the last 1 minute; 5 lock the account for 30 minutes\n"
                   "exempt: +only where the service's line names one of its groups \\(alice\\) "
                   "with admin_group= and does not set even_deny_root\n"
                   "without a trusted device: +refused until " +
                   kIsoUtc +
                   ", unless exempt\n"
                   "trusted devices: +3 tokens, 2 not locked\n\n"
                   "ID +OWNER +TRUSTED SINCE +LOCKED +ADDRESS +AGENT\n(.*\n){3}"));
  EXPECT_THAT(human.out, HasSubstr("  until "));  // the phone's lock

  // The number of further failures is the limit less those counted: 5 - 0 for bob. He still trusts
  // his one token although alice has become its owner.
  EXPECT_THAT(
      run({"status", "--user", "bob"}).out,
      MatchesRegex(
          "(.*\n)*locked: +no\nfailures: +0 failures in the last 1 minute;.*\n"
          "without a trusted device: +allowed; 5 more failures within 1 minute lock the account\n"
          "trusted devices: +1 token, 1 not locked\n(.*\n)*"));
  // Account details stay available with the feature off, and the text then says that the lockout
  // has no effect.
  ok({"disable"});
  EXPECT_THAT(run({"status", "--user", "bob"}).out,
              MatchesRegex("(.*\n)*feature switch: +off \\(sign-in services do not consult the "
                           "lockout\\)\n(.*\n)*"));
}

// The PAM module admits root and admin_group members whatever their lock:
// the status names the option that decides instead of saying "refused".
TEST_F(VarnexctlTest, StatusOfOneAccountSaysWhoIsExemptAndUnderWhichOption) {
  // One case for root and one for an account in two groups. The expected texts are regular
  // expressions, so the parentheses around the group names are escaped.
  struct Case {
    const char *user;
    uid_t uid;
    std::string exempt, without;
    json groups;
  } cases[] = {
      {"root",
       0,
       "as root: the PAM module never refuses it, unless the service's line sets even_deny_root",
       "refused until " + kIsoUtc + " only where even_deny_root is set",
       {"root"}},
      {"carol",
       kCarol,
       "only where the service's line names one of its groups \\(carol, wheel\\) with admin_group= "
       "and does not set even_deny_root",
       "refused until " + kIsoUtc + ", unless exempt",
       {"carol", "wheel"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    // Five failures lock root's account as they do carol's; the exemption changes what the lock
    // means at sign-in, not whether it is recorded.
    for (int i = 0; i < 5; ++i) ok({"fail", "--user", c.user});
    const json s = ok({"status", "--user", c.user});
    EXPECT_EQ(s["lock"]["locked"], true);
    EXPECT_EQ(s["exempt"], json({{"root", c.uid == 0}, {"groups", c.groups}}));
    EXPECT_THAT(run({"status", "--user", c.user}).out, MatchesRegex("(.*\n)*exempt: +" + c.exempt +
                                                                    "\n"
                                                                    "without a trusted device: +" +
                                                                    c.without + "\n(.*\n)*"));
  }
}

TEST_F(VarnexctlTest, UnlockForgetsTheCountedFailures) {
  // Four mistakes, an unlock, one more mistake: the account stays open.
  for (int i = 0; i < 4; ++i) ok({"fail", "--user", "bob"});
  EXPECT_EQ(run({"unlock", "--user", "bob"}).out,
            "bob (uid 2002) was not locked; forgot 4 counted failures\n");
  // The count begins again at 1. Had the unlock kept the earlier four, this would be the fifth
  // failure and lock the account.
  EXPECT_EQ(ok({"fail", "--user", "bob"})["lock"]["failures"], 1);
  EXPECT_EQ(ok({"status", "--user", "bob"})["lock"]["locked"], false);

  ok({"config", "trusted-attempts", "3"});
  const json t = issue("bob");
  const std::string id = t["token"]["id"];
  for (int i = 0; i < 3; ++i) ok({"fail", "--user", "bob", "--token", t["text"]});
  EXPECT_EQ(run({"unlock", "--id", id}).out,
            "token " + id + " unlocked; forgot 3 counted failures\n");
  ok({"fail", "--user", "bob", "--token", t["text"]});
  // The id is given in place of the token's text, which is enough to read its lock.
  json info = ok({"token", "info", id});
  EXPECT_EQ(info["lock"]["locked"], false);
  EXPECT_EQ(info["lock"]["failures"], 1);

  // These three come on top of the one counted since the last unlock. The count reaches the limit
  // at the second and still goes on, hence the 4 failures reported below.
  for (int i = 0; i < 3; ++i) ok({"fail", "--user", "bob", "--token", t["text"]});
  for (int i = 0; i < 5; ++i) ok({"fail", "--user", "alice"});
  Outcome all = run({"unlock", "--all"});
  EXPECT_EQ(all.out,
            "unlocked 1 token and 1 account and forgot their counted failures\n"
            "  token " +
                id +
                " of bob (uid 2002) (4 failures)\n"
                "  account alice (uid 2001) (5 failures)\n");
}

TEST_F(VarnexctlTest, SourcesAreListedExplainedAndUnlocked) {
  ok({"enable"});
  // Here the library is called from the test process itself, because varnexctl refuses a user name
  // the host does not know. It works on the same root, since VARNEX_ROOT is set for the test.
  VarnexContext *ctx = nullptr;
  ASSERT_EQ(VarnexInitialize(&ctx), 0);
  // Twenty names the host does not know, from one /64.
  std::vector<VarnexAttempt> spray;
  std::vector<std::string> ips;
  // The addresses differ just in their last group, so they fall into one /64, the default prefix
  // for IPv6 sources, and 20 of them reach the default limit of source-attempts.
  for (int i = 0; i < 20; ++i) ips.push_back("2001:db8:0:5::" + std::to_string(i + 1));
  // The attempts keep pointers into these strings, so the list of addresses is completed first and
  // must not change until the call below is done; adding to it could move the strings.
  for (const std::string &ip : ips)
    spray.push_back({static_cast<uid_t>(-1), nullptr, 0, ip.c_str(), -1, "sshd", -1});
  std::vector<VarnexFailure> out(spray.size());
  ASSERT_EQ(VarnexRecordAttempts(ctx, spray.data(), spray.size(), out.data()), 0);
  // The context is closed before varnexctl is started on the same database.
  VarnexFinalize(ctx);

  json listed = ok({"locked", "--sources"});
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["sources"][0]["source"], "2001:db8:0:5::/64");
  EXPECT_EQ(listed["sources"][0]["failures"], 20);
  // This address made no attempt itself and is locked through its /64. The lock lasts 3600
  // seconds, the default of 60 minutes for a source, and an address in the next /64 is free.
  json st = ok({"status", "--address", "2001:db8:0:5::abc"});
  EXPECT_EQ(st["lock"]["locked"], true);
  EXPECT_EQ(st["lock"]["until"].get<int64_t>() - st["lock"]["since"].get<int64_t>(), 3600);
  EXPECT_EQ(ok({"status", "--address", "2001:db8:0:6::1"})["lock"]["locked"], false);

  // One address of the network stands for the whole, so all 20 failures are forgotten, although
  // this address made just one of them.
  EXPECT_EQ(run({"unlock", "--address", "2001:db8:0:5::1"}).out,
            "source of 2001:db8:0:5::1 unlocked; forgot 20 counted failures\n");
  EXPECT_EQ(ok({"locked", "--sources"})["total"], 0);
  EXPECT_EQ(ok({"status", "--address", "2001:db8:0:5::1"})["lock"]["failures"], 0);
  EXPECT_NE(run({"unlock", "--address", "x", "--user", "bob"}).status, 0);
}

// Alice and bob each get a locked token and a locked account, so a filter that let the other
// user's rows through would show in the totals.
TEST_F(VarnexctlTest, LockedForOneAccount) {
  ok({"config", "trusted-attempts", "1"});
  const json alices = issue("alice"), bobs = issue("bob");
  ok({"fail", "--user", "alice", "--token", alices["text"]});
  ok({"fail", "--user", "bob", "--token", bobs["text"]});
  for (const char *who : {"alice", "bob"})
    for (int i = 0; i < 5; ++i) ok({"fail", "--user", who});
  json mine = ok({"locked", "--user", "alice"});
  ASSERT_EQ(mine["tokens"]["total"], 1);
  EXPECT_EQ(mine["tokens"]["entries"][0]["token"], ok({"token", "info", alices["text"]})["token"]);
  ASSERT_EQ(mine["accounts"]["total"], 1);
  EXPECT_EQ(mine["accounts"]["entries"][0]["user"]["name"], "alice");
  // An account without locks gives an empty result and not an error.
  EXPECT_EQ(ok({"locked", "accounts", "--user", "carol"})["accounts"]["total"], 0);
  // Bob has a single account lock, so an offset of 1 leaves none.
  EXPECT_EQ(ok({"locked", "--user", "bob", "--offset", "1"})["accounts"]["entries"], json::array());
  EXPECT_EQ(ok({"locked"})["accounts"]["total"], 2);
  Outcome human = run({"locked", "tokens", "--user", "alice"});
  EXPECT_THAT(human.out,
              MatchesRegex("TOKEN ID +OWNER +LOCKED SINCE +LOCKED UNTIL +ADDRESS +AGENT\n" +
                           alices["token"]["id"].get<std::string>() +
                           "  alice \\(uid 2001\\)  .*\nshowing 1-1 of 1 locked token\n"));
}

TEST_F(VarnexctlTest, TokensAreInspectedAndDestroyedByTheirId) {
  const json t = issue("alice", "192.0.2.5", "Agent/5");
  const std::string id = t["token"]["id"];
  ok({"trust", "--user", "bob", t["text"]});
  // An id is accepted where a token's text is, and gives the same row. The owner is bob, who
  // trusted the token last, while alice still trusts it too.
  json by_id = ok({"token", "info", id, "--user", "alice"});
  EXPECT_EQ(by_id["token"], ok({"token", "info", t["text"]})["token"]);
  EXPECT_EQ(by_id["token"]["owner"]["name"], "bob");
  EXPECT_EQ(by_id["valid"], nullptr) << "an id alone cannot show the tag";
  EXPECT_EQ(by_id["trusted"], true);
  EXPECT_THAT(run({"token", "info", id}).out,
              HasSubstr("valid:      not known (given by its id)\n"));

  // The trusts of both accounts go with the token, which the empty listing for bob confirms below.
  EXPECT_EQ(run({"token", "destroy", id}).out,
            "destroyed token " + id + " of bob (uid 2002) with its trust, failures and lock\n");
  EXPECT_EQ(ok({"tokens"})["total"], 0);
  EXPECT_EQ(ok({"tokens", "--user", "bob"})["total"], 0);
  Outcome again = run({"token", "destroy", id});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "varnexctl: no token with id " + id + " is recorded\n");
  // A final 'B' sets a spare bit, so this is a malformed argument with status 2 and not an unknown
  // id with status 1.
  EXPECT_EQ(run({"token", "info", id.substr(1) + "B"}).status, 2);
}

TEST_F(VarnexctlTest, EnableNeedsTheDatabaseAndDisableDoesNot) {
  // An empty file means the switch is off, and it must still be empty after the failed enable.
  write_file("/etc/peltoinfo.conf", "");
  // A directory where the database file belongs cannot be opened, by root either.
  ASSERT_EQ(system(("mkdir -p '" + path("/var/lib/peltovarnex/db.sqlite") + "'").c_str()), 0);
  Outcome on = run({"enable"});
  EXPECT_EQ(on.status, 1);
  EXPECT_THAT(on.err, HasSubstr("varnexctl: not enabled: the database " +
                                path("/var/lib/peltovarnex/db.sqlite") + " cannot be used: "));
  EXPECT_EQ(read_file("/etc/peltoinfo.conf"), "") << "the switch stays off";

  enable_switch();  // on by hand: now no context can open
  EXPECT_EQ(run({"tokens"}).status, 1);
  // With the switch on and a database that cannot be opened, disable is the way out, so it must
  // not need the database.
  EXPECT_EQ(ok({"disable"}), json({{"enabled", false}}));
  EXPECT_THAT(read_file("/etc/peltoinfo.conf"), Not(HasSubstr("varnex")));
}

TEST_F(VarnexctlTest, ReadOnlyCommandsCreateNothing) {
  // A host with the switch on that has recorded nothing yet.
  auto files = [&] {
    // Lists the paths under the root in sorted order, so two lists can be compared as text. The io
    // directory is left out because capturing the syslog may itself create a file there.
    std::string out;
    FILE *p =
        popen(("cd '" + root_ + "' && find . -path ./io -prune -o -print | sort").c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    return out;
  };
  const std::string before = files();
  for (const std::vector<std::string> &args : {std::vector<std::string>{"status"},
                                               {"status", "--user", "alice"},
                                               {"config"},
                                               {"config", "trusted-lock"},
                                               {"tokens"},
                                               {"tokens", "--user", "alice"},
                                               {"locked"},
                                               {"locked", "--user", "alice"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    json doc = ok(args);
    EXPECT_FALSE(doc.is_null());
  }
  // With no database to read, the defaults are reported: 30 minutes, and 5 attempts below.
  EXPECT_EQ(ok({"config", "trusted-lock"})["value"], 30);
  EXPECT_EQ(ok({"status", "--user", "alice"})["lock"]["attempts"], 5);
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(audit_lines().empty());
}

TEST_F(VarnexctlTest, EveryChangeWritesOneAuditNotice) {
  // The token texts are needed just for their ids here; with carol's five failures they give the
  // cases below something to change.
  const json t = issue("alice"), u = issue("bob");
  const std::string id = t["token"]["id"], other = u["token"]["id"];
  for (int i = 0; i < 5; ++i) ok({"fail", "--user", "carol"});
  // The first part of each expected line. It takes uid 0 for the invoker, and the part about sudo
  // comes from the SUDO_USER passed in below.
  const std::string who = "change by root \\(uid 0\\) via sudo by alice: ";
  // The cases run in order on one database. Carol is unlocked before "unlock --all", which then
  // finds nothing; bob's token is untrusted but kept, so after alice's is destroyed one token is
  // left for revoke-all. Moving a case changes the texts expected after it.
  struct Case {
    std::vector<std::string> args;
    std::string line;  // a regex
  } cases[] = {
      {{"config", "untrusted-attempts", "4"}, "config on untrusted-attempts: set to 4"},
      {{"config", "trusted-window", "2", "trusted-lock", "9"},
       "config on the settings: set trusted-window=2, trusted-lock=9"},
      {{"unlock", "--user", "carol"},
       "unlock on carol \\(uid 2003\\): carol \\(uid 2003\\) unlocked, 5 failures forgotten"},
      {{"unlock", "--id", id},
       "unlock on token " + id + " of alice \\(uid 2001\\): token " + id +
           " was not locked, 0 failures forgotten"},
      {{"unlock", "--all"}, "unlock all on nothing locked"},
      {{"untrust", "--user", "alice", "--id", id},
       "untrust " + id + " on alice \\(uid 2001\\): withdrew 1 trust: " + id},
      {{"untrust", "--user", "bob", "--all"},
       "untrust all on bob \\(uid 2002\\): withdrew 1 trust: " + other},
      {{"token", "destroy", id},
       "destroy token " + id +
           " on alice \\(uid 2001\\): destroyed with its trust, failures and lock"},
      {{"sweep"}, "sweep on nothing: removed 0 tokens and 0 account locks"},
      {{"token", "revoke-all", "--yes"},
       "revoke all tokens on every account: new signing key, 1 token revoked"},
      {{"disable"}, "disable on the feature switch: off"},
      {{"enable"}, "enable on the feature switch: on"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Emptied before each command, so that exactly one line is expected afterwards.
    clear_syslog();
    Outcome r = run(c.args, "", false, {"SUDO_USER=alice"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(audit_lines(), ::testing::ElementsAre(MatchesRegex(who + c.line)));
  }
  // Without sudo only the invoker is named; a hostile SUDO_USER cannot
  // start a line of its own.
  clear_syslog();
  run({"disable"});
  EXPECT_THAT(audit_lines(),
              ::testing::ElementsAre("change by root (uid 0): disable on the feature switch: off"));
  clear_syslog();
  // The line break inside the name has to come out as \x0a. Written raw, it would split the entry
  // and let its second half look like a notice of its own.
  run({"disable"}, "", false, {"SUDO_USER=eve\nchange by root"});
  EXPECT_THAT(audit_lines(),
              ::testing::ElementsAre(HasSubstr("via sudo by eve\\x0achange by root: disable")));
  // Failed changes and reads write none.
  clear_syslog();
  // The token is already gone, so the command changes nothing and has nothing to record.
  EXPECT_EQ(run({"token", "destroy", id}).status, 1);
  run({"status"});
  EXPECT_TRUE(audit_lines().empty());
}

TEST_F(VarnexctlTest, ErrorsUnderJsonAreOneObjectOnStandardError) {
  // The option stands behind the arguments in some cases and before them in another, and has to
  // take effect even where the rest of the line cannot be parsed.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"unlock", "--json"},
       2,
       "unlock needs exactly one of --user USER, --id ID, --address ADDRESS or --all"},
      {{"status", "--bogus", "--json"},
       2,
       "The following argument was not expected: --bogus (see --help)"},
      {{"--json", "frobnicate"}, 2, "unknown command 'frobnicate' (see --help)"},
      {{"tokens", "--user", "mallory", "--json"}, 1, "unknown user 'mallory'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // The whole object is compared, so the message must be the exact text without the "varnexctl:
    // " prefix of the plain form, and its status must equal the exit status.
    EXPECT_EQ(json::parse(r.err), json({{"error", c.message}, {"status", c.status}}));
  }
}

}  // namespace
