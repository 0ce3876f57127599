// Downloading and hashing a 200 MiB package from the loopback HTTPS release double, against what a
// user would do with the same bytes, in the same run: curl writing the file on the same disk,
// curl writing it and sha256sum reading it back, and, for reference, curl to /dev/null. The four run
// one after the other in each iteration, and each "rapporto_*" counter is the median over the
// iterations of that command's time over ours in the same iteration, so that a machine whose speed
// drifts between iterations still compares like with like: 1.0 means as fast; the goals are 0.9
// against the file alone and 1.2 against the file and its digest. "carico" is the machine's load
// average over the last minute at the end, to read the figures by.
//
// For timing whole processes from outside the same way, two modes: `servi FILE` serves the package
// and writes "url ca sha256 size" to FILE, then waits; `scarica URL CA SHA256 SIZE DEST` downloads
// once through the update client's code.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cartella_prova.hpp>
#include <piattaforma/processo.hpp>
#include <rilasci/firma.hpp>
#include <rilasci/server.hpp>
#include <tolva_agent/aggiornamenti/scarico.hpp>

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

// The user's way, through a shell so that "&&" chains the digest after the file.
double secondi_shell(const std::string& comando) {
    piattaforma::processo::Comando c{"/bin/sh", {"-c", comando}};
    const auto inizio = std::chrono::steady_clock::now();
    const auto r = piattaforma::processo::esegui_e_aspetta(c, std::chrono::minutes(5), std::chrono::milliseconds(1));
    const auto fine = std::chrono::steady_clock::now();
    if (!r || !*r || **r != 0) std::abort();
    return std::chrono::duration<double>(fine - inizio).count();
}

std::string curl_verso(const std::string& uscita) {
    auto& b = banco();
    return "/usr/bin/curl -s -f --cacert '" + b.ca.string() + "' -o '" + uscita + "' '" + b.voce.url + "'";
}

double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void ScaricaEImpronta(benchmark::State& stato) {
    auto& b = banco();
    // The same disk as our download.
    const std::string file = (b.cartella.percorso() / "curl.msi").string();
    std::vector<double> su_file, file_e_impronta, nulla, curl_file_MiB_s;
    for (auto _ : stato) {
        const double nostri = secondi_nostri();
        stato.SetIterationTime(nostri);
        stato.PauseTiming();
        const double f = secondi_shell(curl_verso(file));
        fs::remove(file);
        const double fi = secondi_shell(curl_verso(file) + " && /usr/bin/sha256sum '" + file + "' >/dev/null");
        fs::remove(file);
        const double n = secondi_shell(curl_verso("/dev/null"));
        su_file.push_back(f / nostri);
        file_e_impronta.push_back(fi / nostri);
        nulla.push_back(n / nostri);
        curl_file_MiB_s.push_back(200.0 / f);
        stato.ResumeTiming();
    }
    stato.SetBytesProcessed(static_cast<std::int64_t>(stato.iterations() * DIMENSIONE));
    stato.counters["rapporto_file"] = mediana(su_file);
    stato.counters["rapporto_file_min"] = *std::min_element(su_file.begin(), su_file.end());
    stato.counters["rapporto_file_sha256sum"] = mediana(file_e_impronta);
    stato.counters["rapporto_dev_null"] = mediana(nulla);
    stato.counters["curl_file_MiB_s"] = mediana(curl_file_MiB_s);
    double carico[1] = {0};
    if (getloadavg(carico, 1) == 1) stato.counters["carico"] = carico[0];
}
BENCHMARK(ScaricaEImpronta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

int servi(const fs::path& annuncio) {
    auto& b = banco();
    std::ofstream(annuncio) << b.voce.url << ' ' << b.ca.string() << ' ' << b.voce.sha256 << ' ' << b.voce.size << '\n';
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

int scarica_una_volta(char** argv) {
    auto http = cloud_link::http::radici_tls(std::string(std::istreambuf_iterator<char>(std::ifstream(argv[3]).rdbuf()), {}));
    if (!http) return 1;
    const VoceFile voce{"p.msi", argv[2], argv[4], std::stoull(argv[5])};
    // Like `curl -o FILE`, the file stays and the next run replaces it.
    return scarico::scarica(**http, voce, argv[6], {}) ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "servi") return servi(argv[2]);
    if (argc == 7 && std::string_view(argv[1]) == "scarica") return scarica_una_volta(argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
