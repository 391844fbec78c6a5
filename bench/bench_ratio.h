// The reporter every benchmark program prints its side-by-side ratios with. It keeps each run's
// time per iteration (CPU time, or wall time for runs whose work happens in another process) and
// its counters, the median standing for a benchmark run with repetitions, and prints ours over
// the peer's beside the goal, saying whether the goal is met. A run that failed its check (an
// answer that was not the expected one) is counted, so that the program can end in failure rather
// than print a ratio of an error path.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qv_bench {

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // per_run: the wall clock for the runs that asked for it (UseRealTime), CPU time for the others,
  // for a program that times both work in its own process and work in children.
  enum class clock { cpu, wall, per_run };
  explicit ratio_reporter(clock kind = clock::cpu) : clock_(kind) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.error_occurred) {
        failed_.insert(name);
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type != Run::RT_Aggregate && medians_.count(name) == 0)) {
        const bool wall =
            clock_ == clock::wall || (clock_ == clock::per_run && !run.run_name.time_type.empty());
        times_[name] = wall ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
        for (const auto& [key, counter] : run.counters) counters_[name + "#" + key] = counter.value;
      }
      if (median) medians_.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // "what: R of PEER's time (goal at most G): met"; a goal of 0 prints the ratio alone, and a
  // NULL peer leaves out "of PEER's time" (two runs of ours, say).
  void print_ratio(const char* what, const std::string& ours, const std::string& theirs,
                   double goal = 0, const char* peer = "OpenSSL") const {
    const std::string of = peer == nullptr ? "" : std::string(" of ") + peer + "'s time";
    print(what, find(times_, ours), find(times_, theirs), goal, of.c_str());
  }

  // The same over a counter of both runs (bytes held, say).
  void print_counter_ratio(const char* what, const std::string& ours, const std::string& theirs,
                           const std::string& counter, double goal = 0) const {
    print(what, find(counters_, ours + "#" + counter), find(counters_, theirs + "#" + counter), goal, "");
  }

  // The program's exit status: 1, with the failed runs named on the standard error, when a run
  // failed its check; else 0.
  int exit_status() const {
    for (const std::string& name : failed_) std::fprintf(stderr, "FAILED: %s\n", name.c_str());
    return failed_.empty() ? 0 : 1;
  }

  // The same over two counters of one run (the bytes a run held over the bytes it was given, say).
  void print_run_counter_ratio(const char* what, const std::string& run, const std::string& counter,
                               const std::string& base_counter, double goal = 0) const {
    print(what, find(counters_, run + "#" + counter), find(counters_, run + "#" + base_counter),
          goal, "");
  }

  // "  COUNTER after NAME: VALUE UNIT", the counter divided by scale.
  void print_counter(const std::string& name, const std::string& counter, double scale,
                     const char* unit) const {
    if (const double* value = find(counters_, name + "#" + counter))
      std::printf("  %s after %s: %.1f %s\n", counter.c_str(), name.c_str(), *value / scale, unit);
  }

 private:
  static const double* find(const std::map<std::string, double>& table, const std::string& name) {
    const auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
  }
  static void print(const char* what, const double* ours, const double* theirs, double goal,
                    const char* of) {
    if (ours == nullptr || theirs == nullptr || *theirs <= 0) {
      std::printf("%s: not measured\n", what);
      return;
    }
    const double ratio = *ours / *theirs;
    if (goal > 0) {
      std::printf("%s: %.3f%s (goal at most %.2f): %s\n", what, ratio, of, goal,
                  ratio <= goal ? "met" : "NOT met");
    } else {
      std::printf("%s: %.3f%s (no goal)\n", what, ratio, of);
    }
  }

  clock clock_;
  std::map<std::string, double> times_;
  std::map<std::string, double> counters_;
  std::set<std::string> medians_;
  std::set<std::string> failed_;
};

}  // namespace qv_bench
