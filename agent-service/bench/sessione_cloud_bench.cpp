// From a cloud invitation to OpenSession at the helper, through the running agent: the real
// tolva-agent in console mode, its link over TLS to the signal double, the helper double on its
// pipe. Each invitation goes the whole road: the link reads the frame and hands it to the service
// loop, which wakes up and picks the link's source, starts the permit check on the runtime's
// blocking pool, wakes up again for the check's outcome, queues OpenSession and writes it on the
// helper's pipe. Mode unattended, the cloud's key already in the identity file.
// The time runs from the invitation frame leaving the signal double (handed to its TLS stream) to
// the helper double reading OpenSession (the "t_ns" of its journal); both are the machine's
// steady clock. Between invitations the cloud ends the session and the loop goes idle again.
//   TOLVA_BIN=build/bin build/bin/agent-service-sessione-bench
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cloud_signal/server_signal.hpp>
#include <cloud_signal/viewer.hpp>

#include "arruolato.hpp"
#include "programma_prova.hpp"

using namespace programma_prova;
using namespace std::chrono_literals;
using nlohmann::json;
namespace cs = cloud_signal;

namespace {

// The helper's journal, read a whole line at a time as the double appends to it.
class Diario {
public:
    explicit Diario(fs::path file) : file_(std::move(file)) {}

    // The steady-clock time at which the helper read the next envelope of that kind, or nothing by
    // `entro`.
    std::optional<long long> aspetta(const std::string& tipo, std::chrono::milliseconds entro = 10s) {
        const auto fine = std::chrono::steady_clock::now() + entro;
        for (;;) {
            while (!righe_.empty()) {
                auto v = json::parse(righe_.front(), nullptr, false);
                righe_.erase(righe_.begin());
                if (v.is_object() && v.value("evento", "") == "ricevuta" && v.value("tipo", "") == tipo)
                    return v.value("t_ns", 0LL);
            }
            leggi_nuove();
            if (!righe_.empty()) continue;
            if (std::chrono::steady_clock::now() > fine) return std::nullopt;
            std::this_thread::sleep_for(500us);
        }
    }

private:
    void leggi_nuove() {
        std::ifstream in(file_, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(letti_));
        const std::string resto{std::istreambuf_iterator<char>(in), {}};
        const auto ultima = resto.rfind('\n');
        if (ultima == std::string::npos) return;
        letti_ += ultima + 1;
        std::size_t da = 0;
        while (da <= ultima) {
            const auto a = resto.find('\n', da);
            if (a > da) righe_.push_back(resto.substr(da, a - da));
            da = a + 1;
        }
    }

    fs::path file_;
    std::size_t letti_ = 0;
    std::vector<std::string> righe_;
};

double carico_1_minuto() {
    std::ifstream in("/proc/loadavg");
    double c = 0;
    in >> c;
    return c;
}

void BM_InvitoFinoAOpenSession(benchmark::State& stato) {
    constexpr int RISCALDO = 20;
    constexpr int MISURE = 500;
    for (auto _ : stato) {
        Agente agente;
        const fs::path c = agente.cartella_programma();
        const fs::path bin = std::getenv("TOLVA_BIN") ? std::getenv("TOLVA_BIN") : "bin";
        fs::copy_file(bin / "prova-helper", c / "tolva-helper.exe", fs::copy_options::overwrite_existing);
        fs::copy_file(bin / "prova-tray", c / "tolva-tray.exe", fs::copy_options::overwrite_existing);
        const fs::path diario = agente.cartella() / "diario-helper.jsonl";
        agente.ambiente()["TOLVA_SESSIONE_CONSOLE"] = "1:0";
        agente.ambiente()["TOLVA_PROVA_COPIONE_HELPER"] = (agente.cartella() / "copione-helper").string();
        agente.ambiente()["TOLVA_PROVA_COPIONE_TRAY"] = (agente.cartella() / "copione-tray").string();
        agente.ambiente()["TOLVA_PROVA_DIARIO_HELPER"] = diario.string();
        scrivi(agente.cartella() / "copione-helper", "collega\nready\n");
        scrivi(agente.cartella() / "copione-tray", "collega\n");

        cs::EmittentePermessi emittente;
        const auto pc = prova::arruola_pc(agente.cartella() / "piattaforma", agente.dati(), emittente.jwks());
        cs::Opzioni o;
        o.chiavi[pc.device_id] = pc.pem_pubblica;
        cs::ServerSignal signal(o);
        const auto ca = agente.cartella() / "ca.pem";
        scrivi(ca, signal.autorita().ca_pem);
        std::string indirizzo = signal.endpoint();
        indirizzo.resize(indirizzo.size() - std::string("/agent").size());
        scrivi(agente.dati() / "policy.toml",
               "mode = \"unattended\"\n[rights]\ncontrol = true\nview = true\nclipboard = true\n[signaling]\nporta = " +
                   std::to_string(porta_libera()) +
                   "\n[log]\ndiagnostica = false\n[aggiornamenti]\nabilitati = false\n"
                   "[cloud]\napi = \"http://127.0.0.1:9\"\nsignal = \"" + indirizzo + "\"\nca_file = \"" + ca.string() + "\"\n");
        agente.avvia({"--console"});
        const bool collegato = [&] {
            const auto fine = std::chrono::steady_clock::now() + 30s;
            while (signal.osservato().autenticati < 1) {
                if (std::chrono::steady_clock::now() > fine) return false;
                std::this_thread::sleep_for(20ms);
            }
            return true;
        }();
        if (!collegato || !agente.attendi_nel_registro("servizio: helper pronto nella sessione")) {
            stato.SkipWithError(("l'agente non si è collegato al cloud o l'helper non è pronto:\n" + agente.registro()).c_str());
            return;
        }
        Diario d(diario);

        std::vector<double> durate_us;
        for (int i = 0; i < RISCALDO + MISURE; ++i) {
            const std::string sid = "sessione-" + std::to_string(i);
            const auto permesso = emittente.firma(cs::claim_permesso(pc.device_id, sid, signal.chiave_viewer().spki_base64(), "unattended"));
            // The loop idles before each invitation, so that its wake-up is part of every figure.
            std::this_thread::sleep_for(5ms);
            signal.invita(sid, permesso);
            const auto aperta = d.aspetta("OpenSession");
            if (!aperta) {
                stato.SkipWithError(("OpenSession non arrivato all'helper:\n" + agente.registro()).c_str());
                return;
            }
            const auto partito = signal.osservato().invito_partito_ns.at(sid);
            if (i >= RISCALDO) durate_us.push_back(static_cast<double>(*aperta - partito) / 1000.0);
            signal.termina(sid, "closed_by_viewer");
            if (!d.aspetta("CloseSession")) {
                stato.SkipWithError("CloseSession non arrivato all'helper");
                return;
            }
        }
        std::sort(durate_us.begin(), durate_us.end());
        stato.counters["mediana_us"] = durate_us[durate_us.size() / 2];
        stato.counters["p99_us"] = durate_us[durate_us.size() * 99 / 100];
        stato.counters["max_us"] = durate_us.back();
        stato.counters["inviti"] = static_cast<double>(durate_us.size());
        stato.counters["carico_1min"] = carico_1_minuto();
        agente.segnale(SIGTERM);
        agente.aspetta(30s);
    }
}
BENCHMARK(BM_InvitoFinoAOpenSession)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
