// The running agent with both child doubles: memory and CPU while idle for 60 s, and how long a
// 4 KiB SignalingOut of the helper takes to reach the lab viewer's WebSocket.
//   build/bin/agent-service-bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "programma_prova.hpp"

using namespace programma_prova;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The agent beside the doubles, with a lab port of its own.
struct AgenteConDoppi {
    // Copies the helper and tray doubles in under the agent's program names, points each at its
    // own script through the environment, writes a policy with the chosen mode and a free lab
    // port, starts the agent in console mode and waits for the loop to report itself started.
    AgenteConDoppi(const std::string& copione_helper, const std::string& modo) {
        const fs::path c = agente.cartella_programma();
        // Without TOLVA_BIN the doubles are looked for in "bin" under the working directory.
        const fs::path bin = std::getenv("TOLVA_BIN") ? std::getenv("TOLVA_BIN") : "bin";
        fs::copy_file(bin / "prova-helper", c / "tolva-helper.exe", fs::copy_options::overwrite_existing);
        fs::copy_file(bin / "prova-tray", c / "tolva-tray.exe", fs::copy_options::overwrite_existing);
        agente.ambiente()["TOLVA_SESSIONE_CONSOLE"] = "1:0";
        agente.ambiente()["TOLVA_PROVA_COPIONE_HELPER"] = (agente.cartella() / "copione-helper").string();
        agente.ambiente()["TOLVA_PROVA_COPIONE_TRAY"] = (agente.cartella() / "copione-tray").string();
        scrivi(agente.cartella() / "copione-helper", copione_helper);
        scrivi(agente.cartella() / "copione-tray", "collega\n");
        // A fresh free port per instance, so two runs don't collide on the lab WebSocket.
        porta = porta_libera();
        scrivi(agente.dati() / "policy.toml", "mode = \"" + modo + "\"\n[rights]\ncontrol = true\nview = true\n[signaling]\nporta = " +
                                                  std::to_string(porta) + "\n[cloud]\napi = \"http://127.0.0.1:9\"\nsignal = \"wss://127.0.0.1:9\"\n"
                                                  "[log]\ndiagnostica = false\n[aggiornamenti]\nabilitati = false\n");
        agente.avvia({"--console"});
        // Stays false when the log line doesn't appear within 30 s; both benchmarks check it and
        // skip rather than measure a dead agent.
        pronto = agente.attendi_nel_registro("servizio: ciclo avviato (console=true)", 30s);
    }
    ~AgenteConDoppi() {
        // SIGTERM first, then up to 30 s for the agent to stop in order.
        agente.segnale(SIGTERM);
        agente.aspetta(30s);
    }
    Agente agente;
    int porta = 0;
    bool pronto = false;
};

// CPU time of all the process's threads, in nanoseconds (the scheduler's own account, finer than
// the clock ticks of /proc/<pid>/stat).
long long tempo_cpu_ns(pid_t pid) {
    long long tot = 0;
    std::error_code ec;
    // A missing /proc entry only sets ec, so a process that is gone yields 0.
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        long long ns = 0;
        // The first field of each thread's schedstat is its run time in ns; a thread that exits
        // between listing and reading adds nothing.
        if (in >> ns) tot += ns;
    }
    return tot;
}

double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string riga;
    while (std::getline(in, riga))
        if (riga.rfind("VmRSS:", 0) == 0) return std::stod(riga.substr(6)) / 1024.0;
    return 0;
}

void BM_AgenteInattivo60s(benchmark::State& stato) {
    for (auto _ : stato) {
        AgenteConDoppi a("collega\nready\n", "consent");
        if (!a.pronto) {
            stato.SkipWithError("il ciclo non è partito");
            return;
        }
        const pid_t pid = a.agente.pid();
        const long long prima = tempo_cpu_ns(pid);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(60s);
        // The measured span rather than a fixed 60 s, since the sleep can overrun.
        const double secondi = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = static_cast<double>(tempo_cpu_ns(pid) - prima) / 1e9;
        stato.counters["rss_MiB"] = rss_mib(pid);
        // For example, 0.3 s of CPU over 60 s gives 0.5 percent.
        stato.counters["cpu_percento"] = 100.0 * cpu / secondi;
    }
}
BENCHMARK(BM_AgenteInattivo60s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_OffertaDa4KiBAlViewer(benchmark::State& stato) {
    constexpr int N = 400;
    for (auto _ : stato) {
        // The helper's script adds an OpenSession line carrying N and 4096; the mode is
        // unattended.
        AgenteConDoppi a("collega\nready\nreagisci OpenSession raffica " + std::to_string(N) + " 4096 2\n", "unattended");
        if (!a.pronto) {
            stato.SkipWithError("il ciclo non è partito");
            return;
        }
        asio::io_context io;
        beast::websocket::stream<beast::tcp_stream> ws(io);
        const auto host = "127.0.0.1:" + std::to_string(a.porta);
        beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(a.porta)});
        // The Origin header names the same host and port the client connects to.
        ws.set_option(beast::websocket::stream_base::decorator(
            [host](beast::websocket::request_type& r) { r.set(beast::http::field::origin, "http://" + host); }));
        ws.handshake(host, "/ws");
        std::vector<double> ritardi_us;
        while (static_cast<int>(ritardi_us.size()) < N) {
            beast::flat_buffer b;
            // Each read gets its own 30 s deadline; a read that fails ends the loop and keeps the
            // delays gathered so far.
            beast::get_lowest_layer(ws).expires_after(30s);
            beast::error_code ec;
            ws.read(b, ec);
            // The arrival time is taken right after the read returns, before anything else runs.
            const auto arrivo = std::chrono::steady_clock::now().time_since_epoch().count();
            if (ec) break;
            auto m = nlohmann::json::parse(beast::buffers_to_string(b.data()));
            // Only messages of type "offer" are counted; all others are read and dropped.
            if (m.value("type", "") != "offer") continue;
            const std::string sdp = m["sdp"];
            // After its first two characters, the sdp text holds the send time in steady-clock
            // ticks; ns taken 200000 apart give 200 µs.
            ritardi_us.push_back(static_cast<double>(arrivo - std::stoll(sdp.substr(2))) / 1000.0);
        }
        // Without this check the percentile indexing below would read an empty vector.
        if (ritardi_us.empty()) {
            stato.SkipWithError("nessuna offerta arrivata");
            return;
        }
        std::sort(ritardi_us.begin(), ritardi_us.end());
        stato.counters["mediana_us"] = ritardi_us[ritardi_us.size() / 2];
        // With 400 delays the p99 is index 396; with one delay, index 0.
        stato.counters["p99_us"] = ritardi_us[ritardi_us.size() * 99 / 100];
        stato.counters["offerte"] = static_cast<double>(ritardi_us.size());
    }
}
BENCHMARK(BM_OffertaDa4KiBAlViewer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
