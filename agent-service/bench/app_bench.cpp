// ChiediStato against the running tolva-agent over the real pipe: round trips on one connection
// (median and 99th percentile), and requests per second with a new connection each.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <ipc_win/pipe.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ti = ipc_win::interno;
using Orologio = std::chrono::steady_clock;

const std::string NOME_PIPE = "\\\\.\\pipe\\tolva-app";

int porta_libera() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

void scrivi(const fs::path& p, const std::string& t) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << t;
}

// The agent in a folder of its own, in the foreground, with stand-ins for its two children.
class Agente {
public:
    Agente() {
        std::string modello = (fs::temp_directory_path() / "tolva-bench-XXXXXX").string();
        cartella_ = ::mkdtemp(modello.data());
        const fs::path bin = std::getenv("TOLVA_BIN") ? fs::path(std::getenv("TOLVA_BIN")) : fs::read_symlink("/proc/self/exe").parent_path();
        const fs::path programmi = cartella_ / "programma";
        fs::create_directories(programmi);
        fs::copy_file(bin / "tolva-agent", programmi / "tolva-agent");
        for (const char* nome : {"tolva-helper.exe", "tolva-tray.exe"}) {
            scrivi(programmi / nome, "#!/bin/sh\nsleep 600\n");
            fs::permissions(programmi / nome, fs::perms::owner_all);
        }
        const fs::path dati = cartella_ / "pd" / "Tolva Darevuv";
        scrivi(dati / "policy.toml", "mode = \"consent\"\n[signaling]\nporta = " + std::to_string(porta_libera()) + "\n[cloud]\napi = \"http://127.0.0.1:9\"\n"
                                     "[log]\ndiagnostica = false\n[aggiornamenti]\nabilitati = false\n");
        fs::create_directories(cartella_ / "pipe");
        ::setenv("TOLVA_PIPE_DIR", (cartella_ / "pipe").c_str(), 1);
        ::setenv("ProgramData", (cartella_ / "pd").c_str(), 1);
        ::setenv("TOLVA_REGISTRO", (cartella_ / "registro").c_str(), 1);
        ::setenv("TOLVA_PIATTAFORMA", (cartella_ / "piattaforma").c_str(), 1);
        ::setenv("TOLVA_SESSIONE_CONSOLE", "1:0", 1);
        ::setenv("TOLVA_LOG", "warn", 1);
        const std::string programma = (programmi / "tolva-agent").string();
        std::vector<std::string> argv_testo{programma, "--console"};
        std::vector<char*> argv;
        for (auto& a : argv_testo) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t azioni;
        posix_spawn_file_actions_init(&azioni);
        posix_spawn_file_actions_addopen(&azioni, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&azioni, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid_, programma.c_str(), &azioni, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&azioni);
        // Ready once the pipe answers.
        for (int i = 0; i < 500 && !stato(true); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Agente() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ec;
        fs::remove_all(cartella_, ec);
    }

    // One ChiediStato on a new connection.
    static bool stato(bool silenzioso = false, ipc_win::pipe::AttesaApertura attesa = {}) {
        asio::io_context io;
        bool ok = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto pipe = co_await ipc_win::pipe::connetti(NOME_PIPE, attesa);
            if (!pipe) co_return;
            ok = co_await scambia(*pipe);
        }, asio::detached);
        io.run();
        if (!ok && !silenzioso) std::abort();
        return ok;
    }

    static asio::awaitable<bool> scambia(ipc_win::ClientPipe& pipe) {
        ti::Busta b;
        b.mutable_chiedi_stato();
        if (!co_await ipc_win::pipe::scrivi_busta(pipe, b)) co_return false;
        ipc_win::LettorePipe lettore;
        auto r = co_await ipc_win::pipe::leggi_busta(pipe, lettore);
        co_return r && r->has_stato_computer();
    }

private:
    fs::path cartella_;
    pid_t pid_ = -1;
};

Agente& agente() {
    static Agente a;
    return a;
}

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
            if (!co_await Agente::scambia(*pipe)) std::abort();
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
    for (auto _ : state) Agente::stato();
    state.counters["richieste_al_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ChiediStatoNuovaConnessione)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with 1 ms between open attempts instead of tolva-connect's 50 ms: what the server
// itself sustains, since a client that arrives between two instances otherwise sleeps 50 ms.
void ChiediStatoNuovaConnessionePausaBreve(benchmark::State& state) {
    agente();
    const ipc_win::pipe::AttesaApertura breve{std::chrono::seconds(2), std::chrono::milliseconds(1)};
    for (auto _ : state) Agente::stato(false, breve);
    state.counters["richieste_al_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ChiediStatoNuovaConnessionePausaBreve)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
