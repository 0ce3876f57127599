// Downloading and hashing a 200 MiB package from the loopback HTTPS release double, against curl
// fetching the same file to /dev/null in the same run. The "rapporto" counter is curl's time over
// ours: 1.0 means as fast as curl, above 0.8 is the target.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include <cartella_prova.hpp>
#include <piattaforma/processo.hpp>
#include <rilasci/firma.hpp>
#include <rilasci/server.hpp>
#include <tolva_agent/aggiornamenti_scarico.hpp>

namespace {

namespace fs = std::filesystem;
using namespace tolva_agent::aggiornamenti;

constexpr std::size_t DIMENSIONE = 200u << 20;

struct Banco {
    CartellaProva cartella;
    rilasci::RilasciFinti doppio;
    std::shared_ptr<cloud_link::http::ClientHttp> http;
    VoceFile voce;
    fs::path ca = cartella.percorso() / "ca.pem";

    Banco() {
        std::string corpo(DIMENSIONE, '\0');
        for (std::size_t i = 0; i < corpo.size(); ++i) corpo[i] = static_cast<char>((i * 2654435761u) >> 24);
        voce = {"p.msi", doppio.indirizzo() + "/p.msi", rilasci::sha256_esadecimale(corpo), corpo.size()};
        doppio.metti("/p.msi", rilasci::Risposta::di(200, std::move(corpo)));
        http = *cloud_link::http::radici_tls(doppio.ca_pem());
        std::ofstream(ca) << doppio.ca_pem();
    }
};

Banco& banco() {
    static Banco b;
    return b;
}

double secondi_nostri() {
    auto& b = banco();
    const fs::path destinazione = b.cartella.percorso() / "scaricati" / "p.msi";
    const auto inizio = std::chrono::steady_clock::now();
    const auto guaio = scarico::scarica(*b.http, b.voce, destinazione, {});
    const auto fine = std::chrono::steady_clock::now();
    if (guaio) std::abort();
    fs::remove(destinazione);
    return std::chrono::duration<double>(fine - inizio).count();
}

double secondi_curl() {
    auto& b = banco();
    piattaforma::processo::Comando c{"/usr/bin/curl", {"-s", "-f", "--cacert", b.ca.string(), "-o", "/dev/null", b.voce.url}};
    const auto inizio = std::chrono::steady_clock::now();
    const auto r = piattaforma::processo::esegui_e_aspetta(c, std::chrono::minutes(5), std::chrono::milliseconds(1));
    const auto fine = std::chrono::steady_clock::now();
    if (!r || !*r || **r != 0) std::abort();
    return std::chrono::duration<double>(fine - inizio).count();
}

void ScaricaEImpronta(benchmark::State& stato) {
    double nostri = 0, curl = 0;
    for (auto _ : stato) {
        const double s = secondi_nostri();
        nostri += s;
        stato.SetIterationTime(s);
        stato.PauseTiming();
        curl += secondi_curl();
        stato.ResumeTiming();
    }
    stato.SetBytesProcessed(static_cast<std::int64_t>(stato.iterations() * DIMENSIONE));
    stato.counters["rapporto"] = curl / nostri;
    stato.counters["curl_MiB_s"] = static_cast<double>(stato.iterations()) * 200.0 / curl;
}
BENCHMARK(ScaricaEImpronta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
