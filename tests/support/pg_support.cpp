// SPDX-License-Identifier: MIT
#include "pg_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vtest {
namespace {
// Drives PostgreSQL and pgbouncer for the tests by running the server script through std::system
// and talking to the servers through libpq. Each server object owns a state file: the script is
// given its path, the first line read back from it becomes the host, and later commands name the
// same file again. PgSide is a plain libpq connection used both by the tests and here, for
// administration. Failures are reported as non-fatal test failures or as a false return, so a
// caller carries on after them.
std::string script(const std::string &cmd, const std::string &state) {
  return std::string(VARNEX_PG_SCRIPT) + " " + cmd + " '" + state + "'";
}

// A file that cannot be opened gives an empty string, the same as one with an empty first line;
// callers treat both as absent.
std::string read_first_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}
}  // namespace

std::string pg_state_file() {
  const char *state = std::getenv("VARNEX_TEST_PG_STATE");
  return state != nullptr ? state : VARNEX_PG_STATE;
}

// A missing state file gives an empty host quietly, while a file that exists but has an empty
// first line also fails the test.
std::string pg_host() {
  const std::string file = pg_state_file();
  const char *state = file.c_str();
  if (access(state, F_OK) != 0) return "";
  std::string host = read_first_line(state);
  if (host.empty()) ADD_FAILURE() << "no test server: " << state << " names none";
  return host;
}

std::string pg_fresh_database() {
  // The pid keeps test processes running side by side apart and the counter the calls within one:
  // the third call in process 812 makes t812_2.
  static std::atomic<int> counter{0};
  std::string host = pg_host();
  if (host.empty()) return "";
  std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  // Each statement goes in its own exec because DROP DATABASE and CREATE DATABASE cannot run
  // inside a transaction, and several statements in one PQexec share one. The drop clears a
  // database left by an earlier process with the same pid.
  PgSide admin("host=" + host + " dbname=postgres user=postgres");
  admin.exec("DROP DATABASE IF EXISTS " + name);
  admin.exec("CREATE DATABASE " + name);
  // The library names every table by its schema: a statement that does not
  // fails here rather than reaching another schema.
  admin.exec("ALTER DATABASE " + name + " SET search_path = ''");
  return "host=" + host + " dbname=" + name + " user=postgres";
}

PgServer::PgServer() {
  // mkstemp reserves a unique name; the descriptor is closed at once because the file is used by
  // path from here on.
  char tmpl[] = "/tmp/varnex-pgstate-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  state_ = tmpl;
  EXPECT_EQ(std::system(script("start", state_).c_str()), 0);
  host_ = read_first_line(state_);
}

static std::string temp_state() {
  char tmpl[] = "/tmp/varnex-pgstate-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  return tmpl;
}

PgServer::PgServer(StandbyOf standby) : state_(temp_state()) {
  // The primary's state file comes first and the standby's own second; swapping them would point
  // the script at the wrong server.
  EXPECT_EQ(std::system((std::string(VARNEX_PG_SCRIPT) + " standby '" + standby.primary.state_ +
                         "' '" + state_ + "'")
                            .c_str()),
            0);
  host_ = read_first_line(state_);
  // Clearing the primary's synchronous_standby_names stops its commits waiting for the standby.
  // ALTER SYSTEM refuses to run in a transaction, hence two calls, and the reload applies it
  // without a restart.
  if (!standby.synchronous) {
    PgSide primary(standby.primary.conninfo());
    primary.exec("ALTER SYSTEM RESET synchronous_standby_names");
    primary.exec("SELECT pg_reload_conf()");
  }
}

bool PgServer::promote() { return std::system(script("promote", state_).c_str()) == 0; }

PgBouncer::PgBouncer(const std::string &mode) : state_(temp_state()) {
  EXPECT_EQ(std::system((std::string(VARNEX_PG_SCRIPT) + " pgbouncer '" + pg_state_file() + "' " +
                         mode + " '" + state_ + "'")
                            .c_str()),
            0);
  host_ = read_first_line(state_);
}

PgBouncer::~PgBouncer() {
  // The stop command needs the state file, so the file is removed after it.
  std::system(script("stop", state_).c_str());
  unlink(state_.c_str());
}

namespace {
// A process's state letter and parent, from /proc; false when it is gone.
bool proc_stat(pid_t pid, char *state, pid_t *ppid) {
  std::string stat = read_first_line("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces and parentheses, so the last ')' ends it: in "12 (a)
  // b) S 1" the state is S and the parent 1. The line of a process that is gone reads as empty and
  // has none.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return false;
  // pid (comm) state ppid ...
  std::istringstream rest(stat.substr(paren + 1));
  std::string letter;
  rest >> letter >> *ppid;
  *state = letter.empty() ? '?' : letter[0];
  return !rest.fail();
}
}  // namespace

bool PgServer::freeze() {
  // The first line of postmaster.pid is the pid. A missing file gives 0, which must not reach
  // kill: pid 0 means the caller's own process group.
  const pid_t postmaster = std::atoi(read_first_line(host_ + "/data/postmaster.pid").c_str());
  if (postmaster <= 0 || kill(postmaster, SIGSTOP) != 0) return false;
  // Recorded before the steps that can still fail, so that thaw continues the postmaster even when
  // freeze returns false.
  frozen_.push_back(postmaster);
  // A signal is not yet a stop: until the postmaster is stopped it may
  // still start a child, or reap one listed below.
  char state = '?';
  pid_t ppid = 0;
  // Polls about once a millisecond, up to 5000 times, for state T (stopped by a signal).
  for (int i = 0; i < 5000 && proc_stat(postmaster, &state, &ppid) && state != 'T'; ++i)
    usleep(1000);
  if (state != 'T') return false;
  // Its children, once it can start no more of them.
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (dirent *e = readdir(proc)) {
    // Entries of /proc that are not processes, such as "self", become 0 and are skipped.
    const pid_t pid = std::atoi(e->d_name);
    if (pid > 0 && proc_stat(pid, &state, &ppid) && ppid == postmaster && kill(pid, SIGSTOP) == 0)
      frozen_.push_back(pid);
  }
  closedir(proc);
  // The postmaster alone does not count: at least one child must have been stopped too.
  return frozen_.size() > 1;
}

bool PgServer::thaw() {
  // Nothing frozen counts as failure. In the loop kill stands before "&& ok", so one failed signal
  // does not keep the rest from being sent.
  bool ok = !frozen_.empty();
  // The children before the postmaster: one that had exited (a backend
  // whose client had just left) stays a zombie only until the postmaster
  // runs again and reaps it.
  for (auto pid = frozen_.rbegin(); pid != frozen_.rend(); ++pid)
    ok = kill(*pid, SIGCONT) == 0 && ok;
  frozen_.clear();
  return ok;
}

PgServer::~PgServer() {
  thaw();  // a stopped server would not stop
  std::system(script("stop", state_).c_str());
  unlink(state_.c_str());
}

bool PgServer::halt() { return std::system(script("halt", state_).c_str()) == 0; }
bool PgServer::resume() { return std::system(script("resume", state_).c_str()) == 0; }

PgSide::PgSide(const std::string &conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << conninfo << ": " << PQerrorMessage(conn_);
  // Lets the tests' SQL use unqualified table names, overriding for this session the empty
  // search_path that pg_fresh_database sets.
  PQclear(PQexec(conn_, "SET client_min_messages = warning;SET search_path = peltovarnex, public"));
}

PgSide::~PgSide() { PQfinish(conn_); }

bool PgSide::try_exec(const std::string &sql, std::string *error) {
  PGresult *r = PQexec(conn_, sql.c_str());
  // For several statements PQexec returns the last result and stops at the first error, so this
  // one status covers them all.
  auto status = PQresultStatus(r);
  bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  // The message belongs to r and must be copied before PQclear.
  if (!ok && error != nullptr) *error = PQresultErrorMessage(r);
  PQclear(r);
  return ok;
}

void PgSide::exec(const std::string &sql) {
  std::string error;
  EXPECT_TRUE(try_exec(sql, &error)) << sql << ": " << error;
}

std::string PgSide::text(const std::string &sql) {
  PGresult *r = PQexec(conn_, sql.c_str());
  std::string out = "<none>";
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
    out = PQgetvalue(r, 0, 0);
  else if (PQresultStatus(r) != PGRES_TUPLES_OK)
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  PQclear(r);
  return out;
}

long long PgSide::scalar(const std::string &sql) {
  std::string v = text(sql);
  // Booleans arrive as "t" and "f" and become 1 and 0; no row or a NULL becomes -999.
  if (v == "t" || v == "f") return v == "t";
  return v == "<none>" ? -999 : std::atoll(v.c_str());
}

std::string PgSide::bytes(const std::string &sql) {
  // The final 1 asks for binary results, so a bytea arrives unescaped; its length is taken from
  // libpq because it may contain zero bytes.
  PGresult *r = PQexecParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  std::string out = "<none>";
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
    out.assign(PQgetvalue(r, 0, 0), static_cast<size_t>(PQgetlength(r, 0, 0)));
  else if (PQresultStatus(r) != PGRES_TUPLES_OK)
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  PQclear(r);
  return out;
}

}  // namespace vtest
