// The reporter every benchmark program prints its side-by-side ratios with: it keeps each run's
// CPU time per iteration (the median, with repetitions) and prints ours over the peer's beside
// the goal, saying whether the goal is met.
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
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") {
          times_[name] = run.GetAdjustedCPUTime();
          medians_.insert(name);
        }
      } else if (medians_.count(name) == 0) {
        times_[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "what: R of PEER's time (goal at most G): met" for the two runs, when both ran.
  void print_ratio(const char* what, const std::string& ours, const std::string& theirs,
                   double goal, bool at_most = true, const char* peer = "OpenSSL") const {
    const auto a = times_.find(ours);
    const auto b = times_.find(theirs);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    const double ratio = a->second / b->second;
    const bool met = at_most ? ratio <= goal : ratio >= goal;
    std::printf("%s: %.3f of %s's time (goal %s %.2f): %s\n", what, ratio, peer,
                at_most ? "at most" : "at least", goal, met ? "met" : "NOT met");
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace qv_bench
