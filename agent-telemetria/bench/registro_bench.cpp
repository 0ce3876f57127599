// The cost of an INFO event through the logging core, with the telemetry layer beside the text
// output and without it, in one run. The layer should cost at most as much again.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include <comune/registro.hpp>

#include "agent_telemetria/layer.hpp"
#include "agent_telemetria/outbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = comune::registro;
using namespace agent_telemetria;

// One temporary folder per process, created by mkdtemp on the first call. The process aborts if it
// cannot be created, and main removes it at the end.
fs::path cartella() {
    static const fs::path c = [] {
        std::string modello = (fs::temp_directory_path() / "telemetria-bench-XXXXXX").string();
        if (!::mkdtemp(modello.data())) std::abort();
        return fs::path(modello);
    }();
    return c;
}

// The text layer's formatting without the disk, whose writer thread would only add noise.
class UscitaNulla final : public reg::Uscita {
public:
    // DoNotOptimize keeps the formatted line from being optimised away, so the text layer's
    // formatting is still measured.
    void scrivi(std::string riga, std::chrono::system_clock::time_point) override { benchmark::DoNotOptimize(riga); }
};

// Installs the text layer with the null output, plus the telemetry layer on an outbox in the
// temporary folder when asked, then times one INFO event per iteration.
void evento_info(benchmark::State& stato, bool con_telemetria) {
    std::vector<std::shared_ptr<reg::Strato>> strati{
        std::make_shared<reg::StratoTesto>(std::make_shared<UscitaNulla>(), reg::FormatoRiga{})};
    if (con_telemetria) {
        auto o = *outbox::apri(cartella() / "outbox");
        strati.push_back(layer::nuovo_layer("servizio", o, true));
    }
    reg::installa_per_prove(reg::Filtro::da_livello("info"), strati);
    std::uint64_t i = 0;
    for (auto _ : stato) {
        // The session field changes on every event, so no two events are identical.
        reg::info("tolva_agent::servizio", "servizio: helper avviato nella sessione", {{"sessione", i++}, {"pid", 4242}});
    }
    // Installing an empty set of layers detaches this benchmark's layers before the next one
    // installs its own.
    reg::installa_per_prove(reg::Filtro::da_livello("info"), {});
}

void BM_InfoSenzaTelemetria(benchmark::State& s) { evento_info(s, false); }
void BM_InfoConTelemetria(benchmark::State& s) { evento_info(s, true); }
BENCHMARK(BM_InfoSenzaTelemetria);
BENCHMARK(BM_InfoConTelemetria);

class Rapporto : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Keeps each benchmark's adjusted CPU time by name, then prints as the console reporter
        // normally does.
        for (const auto& r : runs) tempi[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> tempi;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Rapporto rapporto;
    benchmark::RunSpecifiedBenchmarks(&rapporto);
    // operator[] yields 0 for a benchmark that did not run, for example one left out by a filter.
    // The ratio is then printed only when the benchmark without telemetry has a time. For example,
    // 350 ns with telemetry against 200 ns without prints 1.75.
    const auto senza = rapporto.tempi["BM_InfoSenzaTelemetria"], con = rapporto.tempi["BM_InfoConTelemetria"];
    if (senza > 0) std::printf("\ncon la telemetria / senza: %.2f (obiettivo: al massimo 2)\n", con / senza);
    std::error_code ec;
    fs::remove_all(cartella(), ec);
    benchmark::Shutdown();
    return 0;
}
