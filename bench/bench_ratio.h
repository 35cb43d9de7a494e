#pragma once

// A console reporter that also keeps every run's time per iteration, so that a
// benchmark file can print how its own code compares with its peer in the same run.

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace kav::bench {

// Adds the smallest of the repetitions to the statistics of a benchmark.
inline benchmark::internal::Benchmark* with_min(benchmark::internal::Benchmark* b) {
  return b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
  });
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // With --benchmark_repetitions the best of the repetitions counts (the "min"
  // statistic that with_min adds; on a shared machine the other runs measure the
  // neighbours), otherwise the one run.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool best = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (run.run_type != Run::RT_Iteration && !best) continue;
      const std::string name = plain_name(run.run_name.str());
      if (!best && from_min_.count(name)) continue;
      if (best) from_min_.insert(name);
      times_[name] = run.GetAdjustedRealTime();
      for (const auto& [counter_name, counter] : run.counters) {
        counters_[name][counter_name] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time per iteration of a run (in the run's time unit), or 0 when it did not run.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }
  double counter(const std::string& name, const std::string& counter) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return 0.0;
    auto c = it->second.find(counter);
    return c == it->second.end() ? 0.0 : c->second;
  }

  // Prints "label: ours / theirs = ratio (target)" for both runs when both ran.
  void ratio(const std::string& label, const std::string& ours, const std::string& theirs,
             const char* target) const {
    const double a = time(ours), b = time(theirs);
    if (a <= 0 || b <= 0) return;
    std::printf("%-58s %8.3f   (target %s)\n", label.c_str(), a / b, target);
  }

 private:
  // The registered name, without the suffixes that run options add.
  static std::string plain_name(std::string name) {
    for (const char* suffix : {"/real_time", "/manual_time"}) {
      const std::string s = suffix;
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
        name.resize(name.size() - s.size());
      }
    }
    for (const char* option : {"/iterations:", "/repeats:"}) {
      if (auto at = name.find(option); at != std::string::npos) name.resize(at);
    }
    return name;
  }

  std::set<std::string> from_min_;
  std::map<std::string, double> times_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace kav::bench
