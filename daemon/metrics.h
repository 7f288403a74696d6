// SPDX-License-Identifier: MIT
// The daemon's counters, written for a collector to read as a file in the
// text exposition format (no listener: the file's mode is the access
// control). Counting is a relaxed atomic add, so that the workers and the
// event loop never wait on each other for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol.h"

namespace varnexd {

// The store latency histogram's upper bounds, in seconds.
inline constexpr double kLatencyBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,   0.25,   0.5,   1,    2.5,   5};
inline constexpr size_t kLatencyBuckets = sizeof kLatencyBounds / sizeof kLatencyBounds[0];
// How often the file is written, besides at start.
inline constexpr int kMetricsSeconds = 15;

// The answer words a request can end in, as the "outcome" label.
inline constexpr const char *kOutcomes[] = {"ok", "off", "refused", "failed", "error"};
inline constexpr size_t kOutcomeCount = sizeof kOutcomes / sizeof kOutcomes[0];
inline constexpr size_t kVerbCount = static_cast<size_t>(wire::Verb::history) + 1;

struct Metrics {
  std::atomic<uint64_t> account_failures{0}, token_failures{0};
  std::atomic<uint64_t> locks_begun{0};
  std::atomic<uint64_t> refusals{0};  // requests the policy refused
  std::atomic<uint64_t> dropped{0};   // connections dropped unanswered
  std::atomic<uint64_t> requests[kVerbCount][kOutcomeCount] = {};
  std::atomic<uint64_t> latency_buckets[kLatencyBuckets] = {};  // not cumulative
  std::atomic<uint64_t> latency_count{0};
  std::atomic<uint64_t> latency_micros{0};
  // Set by the writer from the store, -1 until read once.
  std::atomic<int64_t> accounts_locked{-1}, tokens_locked{-1};

  // One answered request: its verb and outcome, and for a failure whether
  // it was counted and began a lock (read off the answer line).
  void answered(const wire::Request &req, std::string_view answer);
  // The time one request spent in the library, the store's waits included.
  void store_latency(double seconds);
  // The exposition text of everything above.
  std::string render() const;
};

Metrics &metrics();

// Writes the file (a temporary one renamed over it) now and every
// kMetricsSeconds until stop_metrics, on a thread of its own with its own
// library context for the lock gauges, made once the store is there
// (database: the host's SQLite file under the root).
void start_metrics(const std::string &path, const std::string &database);
void stop_metrics();

}  // namespace varnexd
