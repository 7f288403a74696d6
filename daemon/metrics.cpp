// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "peltovarnex.h"

namespace varnexd {
namespace {

void counter(std::string *out, const char *name, const char *help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n";
}

void gauge(std::string *out, const char *name, const char *help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

void sample(std::string *out, const std::string &name, uint64_t v) {
  *out += name + " " + std::to_string(v) + "\n";
}

std::string seconds_text(double s) {
  // %g drops trailing zeros, so a bound of 0.5 becomes "0.5" and not "0.500000" in its le label.
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

// The locked accounts' and tokens' counts; -1 each when the store cannot
// say (no context, no database yet counts as none locked).
void read_locks(VarnexContext *ctx, int64_t *accounts, int64_t *tokens) {
  // The entries themselves are ignored; only the total that each call leaves in n is used.
  auto none = [](void *, const VarnexEntry *) {};
  int64_t n = 0;
  *accounts = VarnexEnumLockedAccountsLimited(ctx, 0, 0, &n, nullptr, none) == 0 ? n : -1;
  // Cleared so that the accounts' total cannot pass for the tokens'.
  n = 0;
  *tokens = VarnexEnumLockedTokensLimited(ctx, 0, 0, &n, nullptr, none) == 0 ? n : -1;
}

// Whether the gauges may be read: a daemon started with the switch off, or
// before any request made the host's SQLite file, creates nothing for them.
bool store_there(const std::string &database) {
  if (VarnexIsEnabled() != 1) return false;
  std::string name;
  // The callback swallows a failed allocation, since no exception may unwind through the library;
  // name then stays empty and the file test below decides.
  if (VarnexStoreName(&name, [](void *data, const char *text, size_t len) {
        try {
          static_cast<std::string *>(data)->assign(text, len);
        } catch (...) {
        }
      }) != 0)
    return false;
  struct stat st {};
  // A name that begins with "postgresql" has no local file to look for; with any other, the
  // database file must exist already.
  return name.rfind("postgresql", 0) == 0 || ::stat(database.c_str(), &st) == 0;
}

// Writes the whole text beside path and renames it into place, so a reader sees the old file or
// the complete new one. On failure the old file stays.
bool write_file(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC empties a temporary file left by an interrupted run, and O_NOFOLLOW refuses a symbolic
  // link in its place.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from what was taken.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for an existing file; fchmod makes it
  // 0644 either way.
  const bool ok = done == text.size() && ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Guards g_stop, which the writer thread reads and stop_metrics sets.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;
std::thread g_writer;

}  // namespace

Metrics &metrics() {
  static Metrics m;
  return m;
}

// Sorts an answer by its first word: "ok lock_began=1" to a fail request counts under ok, as a
// failure of its kind and as a lock begun.
void Metrics::answered(const wire::Request &req, std::string_view answer) {
  const std::string_view word = answer.substr(0, answer.find_first_of(" \n"));
  size_t outcome = kOutcomeCount - 1;  // "error" for anything else
  for (size_t i = 0; i < kOutcomeCount; ++i)
    if (word == kOutcomes[i]) outcome = i;
  const auto verb = static_cast<size_t>(req.verb);
  // The verb indexes the table, so one out of range is left uncounted.
  if (verb < kVerbCount) requests[verb][outcome].fetch_add(1, std::memory_order_relaxed);
  if (req.verb != wire::Verb::fail || word != "ok") return;
  (req.token ? token_failures : account_failures).fetch_add(1, std::memory_order_relaxed);
  // Only the first line is searched, so text further down an answer cannot count as a lock.
  const std::string_view line = answer.substr(0, answer.find('\n'));
  if (line.find(" lock_began=1") != std::string_view::npos)
    locks_begun.fetch_add(1, std::memory_order_relaxed);
}

// Adds a request to the first bucket that holds it and no other; render makes the sums. With
// bounds 0.1 and 0.5, a time of 0.3 raises the second alone.
void Metrics::store_latency(double seconds) {
  for (size_t i = 0; i < kLatencyBuckets; ++i)
    if (seconds <= kLatencyBounds[i]) {
      latency_buckets[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  // A time above the last bound is in no bucket and shows only here, hence in +Inf.
  latency_count.fetch_add(1, std::memory_order_relaxed);
  // Kept as whole microseconds so that an integer atomic can hold the sum: 0.0025 s adds 2500.
  latency_micros.fetch_add(static_cast<uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

std::string Metrics::render() const {
  std::string out;
  counter(&out, "peltovarnexd_failed_attempts_total", "Failed sign-ins recorded, by kind.");
  sample(&out, "peltovarnexd_failed_attempts_total{kind=\"account\"}", account_failures.load());
  sample(&out, "peltovarnexd_failed_attempts_total{kind=\"token\"}", token_failures.load());
  counter(&out, "peltovarnexd_locks_begun_total", "Locks that a recorded failure began.");
  sample(&out, "peltovarnexd_locks_begun_total", locks_begun.load());
  counter(&out, "peltovarnexd_refusals_total", "Requests refused to their peer by the policy.");
  sample(&out, "peltovarnexd_refusals_total", refusals.load());
  counter(&out, "peltovarnexd_requests_total", "Requests answered, by verb and outcome.");
  for (size_t v = 0; v < kVerbCount; ++v)
    for (size_t o = 0; o < kOutcomeCount; ++o)
      sample(&out,
             std::string("peltovarnexd_requests_total{verb=\"") +
                 wire::verb_name(static_cast<wire::Verb>(v)) + "\",outcome=\"" + kOutcomes[o] +
                 "\"}",
             requests[v][o].load());
  counter(&out, "peltovarnexd_dropped_connections_total", "Connections dropped unanswered.");
  sample(&out, "peltovarnexd_dropped_connections_total", dropped.load());
  // A gauge the store could not give is left out rather than reported as 0.
  gauge(&out, "peltovarnexd_accounts_locked", "Accounts locked now.");
  // At -1 the HELP and TYPE lines still appear, without a sample.
  if (const int64_t n = accounts_locked.load(); n >= 0)
    sample(&out, "peltovarnexd_accounts_locked", static_cast<uint64_t>(n));
  gauge(&out, "peltovarnexd_tokens_locked", "Device tokens locked now.");
  if (const int64_t n = tokens_locked.load(); n >= 0)
    sample(&out, "peltovarnexd_tokens_locked", static_cast<uint64_t>(n));
  const char *h = "peltovarnexd_store_seconds";
  out += std::string("# HELP ") + h + " Time a request spent in the library and its store.\n";
  out += std::string("# TYPE ") + h + " histogram\n";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kLatencyBuckets; ++i) {
    // The format wants running totals: buckets of 3, 2 and 1 are written as 3, 5 and 6.
    cumulative += latency_buckets[i].load();
    sample(&out, std::string(h) + "_bucket{le=\"" + seconds_text(kLatencyBounds[i]) + "\"}",
           cumulative);
  }
  // Read after the buckets: a request counted meanwhile is in +Inf alone,
  // and the buckets never pass the count.
  const uint64_t count = std::max(latency_count.load(), cumulative);
  sample(&out, std::string(h) + "_bucket{le=\"+Inf\"}", count);
  out += std::string(h) + "_sum " + seconds_text(static_cast<double>(latency_micros.load()) / 1e6) +
         "\n";
  sample(&out, std::string(h) + "_count", count);
  return out;
}

// Any earlier writer must have been stopped first: assigning over a running std::thread ends the
// process.
void start_metrics(const std::string &path, const std::string &database) {
  g_stop = false;
  g_writer = std::thread([path, database] {
    // Opened when first needed, then kept between rounds and used by this thread alone.
    VarnexContext *ctx = nullptr;
    bool logged = false;
    std::unique_lock<std::mutex> lk(g_mu);
    while (true) {
      // The lock is released during the store and file work, so stop_metrics can set the flag
      // meanwhile.
      lk.unlock();
      // Starting from -1 each round keeps an unreachable store from showing old counts.
      int64_t accounts = -1, tokens = -1;
      if (store_there(database)) {
        // A failed start is tried again next round.
        if (ctx == nullptr && VarnexInitialize(&ctx) != 0) ctx = nullptr;
        if (ctx != nullptr) read_locks(ctx, &accounts, &tokens);
      }
      metrics().accounts_locked = accounts;
      metrics().tokens_locked = tokens;
      // The file is tried every round, but only the first failure is logged.
      if (!write_file(path, metrics().render()) && !logged) {
        syslog(LOG_WARNING, "cannot write the metrics to %s: %m", path.c_str());
        logged = true;
      }
      lk.lock();
      // The flag is tested before sleeping, so a stop set during the work is not missed; a timeout
      // returns false and starts another round.
      if (g_cv.wait_for(lk, std::chrono::seconds(kMetricsSeconds), [] { return g_stop; })) break;
    }
    lk.unlock();
    if (ctx != nullptr) VarnexFinalize(ctx);
  });
}

// Returns once the writer has ended, which may mean waiting for the round in progress. The lock is
// let go before the join, as the writer needs it to leave.
void stop_metrics() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_stop = true;
  }
  g_cv.notify_all();
  // Not joinable when never started or already stopped, so a second call does nothing.
  if (g_writer.joinable()) g_writer.join();
}

}  // namespace varnexd
