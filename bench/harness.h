// SPDX-License-Identifier: MIT
// Side-by-side timing of a call against its floor: the two run interleaved
// operation by operation, the same number of each, round after round, so
// that the machine's noise falls on both alike; what is reported is the
// ratio of their times, a median over the rounds with its spread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// One operation of a pair; reset runs untimed after every round (to drop
// what the round added, so every round meets the same table sizes).
struct Side {
  std::function<void()> op;
  std::function<void()> reset = [] {};
};

struct Pair {
  std::string name;
  Side call;
  Side floor;
};

struct Options {
  int rounds = 7;
  double batch_ms = 80;  // the time per side and round the round's size aims at
  int max_batch = 2000;
  // An operation slower than this runs in fewer rounds, to keep the run short.
  double slow_ms = 1000;
  int slow_rounds = 3;
};

struct Result {
  double ratio;     // median of the rounds' ratios
  double ratio_lo;  // smallest and largest ratio of a round
  double ratio_hi;
  double call_us;  // median time per operation
  double floor_us;
  int batch;  // operations of each side per round
};

inline double now_us() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

// Microseconds per operation over a batch of n.
inline double time_batch(const Side &side, int n) {
  double start = now_us();
  for (int i = 0; i < n; ++i) side.op();
  double us = (now_us() - start) / n;
  side.reset();
  return us;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline Result measure(const Pair &pair, const Options &opt) {
  // A warm-up op of each also prepares the statements of both sides.
  double probe = std::max(time_batch(pair.floor, 1), time_batch(pair.call, 1));
  int batch = static_cast<int>(opt.batch_ms * 1000 / std::max(probe, 1.0));
  batch = std::clamp(batch, 1, opt.max_batch);
  int rounds = probe > opt.slow_ms * 1000 ? std::min(opt.rounds, opt.slow_rounds) : opt.rounds;
  std::vector<double> ratios, calls, floors;
  for (int r = 0; r < rounds; ++r) {
    // Operation by operation, each side first in turn, so that a slow
    // moment of the disk or the machine falls on both sides alike.
    double c = 0, f = 0;
    for (int i = 0; i < batch; ++i) {
      double t0 = now_us();
      ((i + r) % 2 == 0 ? pair.call : pair.floor).op();
      double t1 = now_us();
      ((i + r) % 2 == 0 ? pair.floor : pair.call).op();
      double t2 = now_us();
      ((i + r) % 2 == 0 ? c : f) += t1 - t0;
      ((i + r) % 2 == 0 ? f : c) += t2 - t1;
    }
    pair.call.reset();
    pair.floor.reset();
    ratios.push_back(c / f);
    calls.push_back(c / batch);
    floors.push_back(f / batch);
  }
  return {median(ratios),
          *std::min_element(ratios.begin(), ratios.end()),
          *std::max_element(ratios.begin(), ratios.end()),
          median(calls),
          median(floors),
          batch};
}

inline void print_header(const char *title) {
  std::printf("\n%s\n%-34s %8s %15s %12s %12s %6s\n", title, "call", "ratio", "spread",
              "call us/op", "floor us/op", "batch");
}

inline void print_result(const std::string &name, const Result &r) {
  char spread[32];
  std::snprintf(spread, sizeof spread, "%.2f-%.2f", r.ratio_lo, r.ratio_hi);
  std::printf("%-34s %7.2fx %15s %12.1f %12.1f %6d\n", name.c_str(), r.ratio, spread, r.call_us,
              r.floor_us, r.batch);
  std::fflush(stdout);
}

}  // namespace bench
