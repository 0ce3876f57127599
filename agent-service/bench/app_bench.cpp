// ChiediStato against the running tolva-agent over the real pipe: round trips on one connection
// (median and 99th percentile), and requests per second with a new connection each.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <ipc_win/pipe.hpp>

#include "programma_prova.hpp"

namespace {

namespace asio = boost::asio;
namespace ti = ipc_win::interno;
using Orologio = std::chrono::steady_clock;

const std::string NOME_PIPE = "\\\\.\\pipe\\tolva-app";

// One ChiediStato on a new connection.
bool stato(bool silenzioso = false, ipc_win::pipe::AttesaApertura attesa = {}) {
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto pipe = co_await ipc_win::pipe::connetti(NOME_PIPE, attesa);
        if (!pipe) co_return;
        ti::Busta b;
        b.mutable_chiedi_stato();
        if (!co_await ipc_win::pipe::scrivi_busta(*pipe, b)) co_return;
        ipc_win::LettorePipe lettore;
        auto r = co_await ipc_win::pipe::leggi_busta(*pipe, lettore);
        ok = r && r->has_stato_computer();
    }, asio::detached);
    io.run();
    if (!ok && !silenzioso) std::abort();
    return ok;
}

asio::awaitable<bool> scambia(ipc_win::ClientPipe& pipe) {
    ti::Busta b;
    b.mutable_chiedi_stato();
    if (!co_await ipc_win::pipe::scrivi_busta(pipe, b)) co_return false;
    ipc_win::LettorePipe lettore;
    auto r = co_await ipc_win::pipe::leggi_busta(pipe, lettore);
    co_return r && r->has_stato_computer();
}

// The bench may run from its own folder, beside the programs.
struct ProgrammiAccanto {
    ProgrammiAccanto() {
        if (!std::getenv("TOLVA_BIN")) ::setenv("TOLVA_BIN", programma_prova::fs::read_symlink("/proc/self/exe").parent_path().c_str(), 1);
    }
};

// The agent in a folder of its own, in the foreground, with stand-ins for its two children that
// stay up; ready once the pipe answers, stopped in order at the end.
struct AgenteInAscolto : ProgrammiAccanto {
    programma_prova::Agente a;
    AgenteInAscolto() {
        const auto programmi = a.cartella_programma();
        for (const char* nome : {"tolva-helper.exe", "tolva-tray.exe"}) programma_prova::scrivi(programmi / nome, "#!/bin/sh\nsleep 600\n");
        a.scrivi_policy("[log]\ndiagnostica = false\n\n[aggiornamenti]\nabilitati = false\n");
        a.ambiente()["TOLVA_SESSIONE_CONSOLE"] = "1:0";
        a.ambiente()["TOLVA_LOG"] = "warn";
        a.avvia({"--console"});
        ::setenv("TOLVA_PIPE_DIR", a.ambiente()["TOLVA_PIPE_DIR"].c_str(), 1);
        for (int i = 0; i < 500 && !stato(true); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~AgenteInAscolto() {
        a.segnale(SIGTERM);
        a.aspetta();
    }
};

void agente() { static AgenteInAscolto a; }

// Round trips on one connection; the counters give the median and the 99th percentile.
void ChiediStatoStessaConnessione(benchmark::State& state) {
    agente();
    std::vector<double> durate;
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto pipe = co_await ipc_win::pipe::connetti(NOME_PIPE);
        if (!pipe) std::abort();
        for (auto _ : state) {
            const auto inizio = Orologio::now();
            if (!co_await scambia(*pipe)) std::abort();
            durate.push_back(std::chrono::duration<double, std::micro>(Orologio::now() - inizio).count());
        }
    }, asio::detached);
    io.run();
    std::sort(durate.begin(), durate.end());
    state.counters["mediana_us"] = durate[durate.size() / 2];
    state.counters["p99_us"] = durate[std::min(durate.size() - 1, durate.size() * 99 / 100)];
}
BENCHMARK(ChiediStatoStessaConnessione)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// A new connection for each request, as tolva-connect does.
void ChiediStatoNuovaConnessione(benchmark::State& state) {
    agente();
    for (auto _ : state) stato();
    state.counters["richieste_al_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ChiediStatoNuovaConnessione)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with 1 ms between open attempts instead of tolva-connect's 50 ms: what the server
// itself sustains, since a client that arrives between two instances otherwise sleeps 50 ms.
void ChiediStatoNuovaConnessionePausaBreve(benchmark::State& state) {
    agente();
    const ipc_win::pipe::AttesaApertura breve{std::chrono::seconds(2), std::chrono::milliseconds(1)};
    for (auto _ : state) stato(false, breve);
    state.counters["richieste_al_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ChiediStatoNuovaConnessionePausaBreve)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
