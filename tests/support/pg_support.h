// SPDX-License-Identifier: MIT
// The tests' PostgreSQL server (started by the pg_server fixture of ctest,
// scripts/pg_test_server.sh) and a connection of the test's own to it.
#pragma once

#include <libpq-fe.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vtest {

// The socket directory of the fixture's server, from the state file the
// fixture leaves (VARNEX_TEST_PG_STATE names another). Empty, and the test
// skipped, when there is no such file (the binary run by hand).
std::string pg_host();
// That server's state file, for the script's commands on it.
std::string pg_state_file();
// A new empty database on the fixture's server; its connection string.
std::string pg_fresh_database();

// A private server of the test's own, for stopping and starting it.
class PgServer {
 public:
  PgServer();  // starts it
  // Starts a streaming standby of primary, which from then on commits
  // synchronously with it (each commit waits for the standby's flush), or
  // not.
  struct StandbyOf {
    const PgServer &primary;
    bool synchronous = true;
  };
  explicit PgServer(StandbyOf standby);
  ~PgServer();  // stops it and removes its files
  PgServer(const PgServer &) = delete;
  PgServer &operator=(const PgServer &) = delete;
  bool halt();     // stops it at once, as a crash would
  bool resume();   // starts it again on the same files
  bool promote();  // a standby becomes a primary
  // Stops (SIGSTOP) or continues every process of the server: stopped, it
  // still takes connections on its socket and never answers, as a hung
  // server or one cut off after the handshake.
  bool freeze();
  bool thaw();
  const std::string &host() const { return host_; }
  std::string conninfo() const { return "host=" + host_ + " dbname=postgres user=postgres"; }

 private:
  std::string state_;
  std::string host_;
  std::vector<pid_t> frozen_;
};

// pgbouncer (Debian's) before the fixture's server, in pool_mode mode, with
// two server connections for any number of clients.
class PgBouncer {
 public:
  explicit PgBouncer(const std::string &mode);
  ~PgBouncer();
  PgBouncer(const PgBouncer &) = delete;
  PgBouncer &operator=(const PgBouncer &) = delete;
  const std::string &host() const { return host_; }

 private:
  std::string state_;
  std::string host_;
};

// The test's own connection, for setting up rows and reading what the
// library stored.
class PgSide {
 public:
  explicit PgSide(const std::string &conninfo);
  ~PgSide();
  PgSide(const PgSide &) = delete;
  PgSide &operator=(const PgSide &) = delete;
  // Runs sql (several statements allowed); a failure fails the test.
  void exec(const std::string &sql);
  // Runs sql and gives whether it succeeded, with the error text in *error.
  bool try_exec(const std::string &sql, std::string *error = nullptr);
  // The first column of the first row as text; "<none>" without a row.
  std::string text(const std::string &sql);
  long long scalar(const std::string &sql);
  // The first column of the first row as its raw bytes (a bytea's own).
  std::string bytes(const std::string &sql);
  PGconn *conn() const { return conn_; }

 private:
  PGconn *conn_;
};

}  // namespace vtest
