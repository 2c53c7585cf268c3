// What a live report costs with a few and with many threads waiting in the process.
#include <benchmark/benchmark.h>

#include <optional>

#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/async/testing/ParkedThreadsTesting.h"

namespace {

void BM_LiveReport(benchmark::State& state) {
    zvcrash::testing::ParkedThreads parked(static_cast<size_t>(state.range(0)));
    zvcrash::ZVCrashReporter reporter("app.velmo.bench", "1", "1.0", zvcrash::ZVCrashReporterConfig(0, 0, "/tmp"));
    for (auto _ : state) {
        std::optional<zvcrash::ZVCrashReporterError> error;
        auto report = reporter.generateLiveReport(&error);
        if (!report) state.SkipWithError("the live report failed");
        benchmark::DoNotOptimize(report);
    }
    parked.releaseAndJoin();
}
BENCHMARK(BM_LiveReport)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
