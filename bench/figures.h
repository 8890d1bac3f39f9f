#ifndef ORV_BENCH_FIGURES_H
#define ORV_BENCH_FIGURES_H

// Every benchmark program ends with the figures the project judges orvd by: one line each,
// "FIGURE<TAB>name<TAB>measured<TAB>target<TAB>verdict", which scripts/bench.sh gathers into one
// table. Figures report; they never fail a run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace orv::bench {

// CPU seconds per iteration and the finished counters of each benchmark that ran without error.
struct Measured {
    double cpuSeconds = 0;
    std::map<std::string, double> counters;
};

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) {
                continue;
            }
            Measured measured;
            measured.cpuSeconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
            for (const auto& [name, counter] : run.counters) {
                measured.counters[name] = counter.value;
            }
            results_[run.benchmark_name()] = measured;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Null when the benchmark did not run (filtered out, or it stopped with an error).
    const Measured* Find(const std::string& name) const {
        auto it = results_.find(name);
        return it == results_.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, Measured> results_;
};

// "1.23 ms", "456 us", "12.3 MB", "8 B": a value in its unit, scaled to three significant digits.
inline std::string Seconds(double seconds) {
    char text[32];
    if (seconds >= 1) {
        std::snprintf(text, sizeof(text), "%.3g s", seconds);
    } else if (seconds >= 1e-3) {
        std::snprintf(text, sizeof(text), "%.3g ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof(text), "%.3g us", seconds * 1e6);
    }
    return text;
}

inline std::string Ratio(double ratio) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3gx", ratio);
    return text;
}

inline std::string Kilobytes(double kb) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3g MB", kb / 1024);
    return text;
}

inline std::string Bytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3g B", bytes);
    return text;
}

inline void PrintFigure(const std::string& name, const std::string& measured, const std::string& target, bool met) {
    std::printf("FIGURE\t%s\t%s\t%s\t%s\n", name.c_str(), measured.c_str(), target.c_str(),
                target.empty() ? "" : (met ? "met" : "MISSED"));
    std::fflush(stdout);
}

// A figure without a target of its own, shown for context.
inline void PrintFigure(const std::string& name, const std::string& measured) {
    PrintFigure(name, measured, "", true);
}

// Runs the program's benchmarks with the recording reporter and hands it to `figures`.
template <typename Figures>
int RunAndReport(int argc, char** argv, Figures figures) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    figures(reporter);
    return 0;
}

}  // namespace orv::bench

#endif
