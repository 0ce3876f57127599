// From the invitation frame as the link reads it to OpenSession written on the helper's pipe
// (a local stream socket, the pipe's stand-in here), in mode unattended with the permit's key
// already known: frame reading, the permit check on its blocking job, the outcome, the envelope
// taken from the helper's queue, framed and written, and read whole on the helper's side.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <cloud_link/busta.hpp>
#include <cloud_signal/viewer.hpp>
#include <comune/registro.hpp>
#include <ipc_win/pipe.hpp>
#include <tolva_agent/condiviso/bloccante.hpp>
#include <tolva_agent/cloud/sessione.hpp>

namespace {

namespace sc = tolva_agent::sessione_cloud;
namespace srv = tolva_agent::servizio;
namespace mot = cloud_link::motore;
using ipc_win::Busta;

constexpr const char* DEVICE = "0123456789abcdef01234567";

void invito_fino_all_helper(benchmark::State& state) {
    comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("error"), {});
    boost::asio::io_context ioc;
    tolva_agent::policy::Policy p;
    p.modo = tolva_agent::policy::Modo::Unattended;
    p.diritti = {true, true, true, true};
    cloud_signal::EmittentePermessi cloud;
    cloud_signal::ChiaveP256 viewer;
    // The permit check runs on the blocking pool of the context, as in the service.
    auto s = sc::nuove_sessioni("/nonexistent", p, "", tolva_agent::esecutore_bloccante(ioc.get_executor()));
    std::mutex m;
    std::condition_variable cv;
    bool pronta = false;
    s.verifica_finita = [&] {
        std::lock_guard l(m);
        pronta = true;
        cv.notify_one();
    };
    sc::identita_assistenza(s, DEVICE, std::make_shared<cloud_link::chiave::FirmatarioEffimero>(*cloud_link::chiave::identita_effimera()),
                            cloud.jwks());

    srv::Occupazione occupazione;
    srv::RichiestaConsenso consenso;
    srv::ContatoriCiclo contatori;
    auto [verso_helper, coda_helper] = comune::canale::limitato<Busta>(ioc.get_executor(), 64);
    auto [verso_tray, coda_tray] = comune::canale::limitato<Busta>(ioc.get_executor(), 64);
    auto [link, dal_link] = comune::canale::limitato<mot::IngressoCollegamento>(ioc.get_executor(), 64);
    int pipe[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe) != 0) {
        state.SkipWithError("socketpair");
        return;
    }

    // Every invitation needs a permit of its own (the replay cache refuses a jti seen before).
    const std::size_t n = static_cast<std::size_t>(state.max_iterations);
    std::vector<std::string> frame;
    frame.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string sid = "sessione-" + std::to_string(i);
        const auto permesso = cloud.firma(cloud_signal::claim_permesso(DEVICE, sid, viewer.spki_base64(), "unattended"));
        frame.push_back(nlohmann::json{{"v", 1}, {"t", "session_invite"}, {"id", "i"}, {"sid", sid},
                                       {"p", {{"permit", permesso}, {"iceServers", nlohmann::json::array()}}}}
                            .dump());
    }
    std::vector<double> durate;
    durate.reserve(n);
    std::vector<std::uint8_t> letti(1 << 16);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto arrivo = mot::leggi_busta(frame[i++]);
        auto& sessione = std::get<mot::arrivo::Sessione>(*arrivo);
        srv::ContestoSessioni c{true, 1u, occupazione, consenso, contatori, verso_helper, verso_tray, true, &link, nullptr};
        sc::dal_cloud(s, c, sessione.sid, std::move(sessione.contenuto));
        {
            std::unique_lock l(m);
            cv.wait(l, [&] { return pronta; });
            pronta = false;
        }
        auto esito = sc::prendi_verifica_finita(s);
        sc::esito_permesso(s, c, std::move(*esito));
        auto r = coda_helper.prova_a_ricevere();
        auto& apertura = std::get<Busta>(r);
        auto cornice = ipc_win::pipe::incornicia(ipc_win::busta::codifica(apertura));
        (void)!::write(pipe[0], cornice->data(), cornice->size());
        std::size_t ricevuti = 0;
        while (ricevuti < cornice->size()) ricevuti += static_cast<std::size_t>(::read(pipe[1], letti.data(), letti.size()));
        durate.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());

        // The next invitation finds the PC free.
        occupazione.stato = srv::Occupazione::Nessuna{};
        while (std::holds_alternative<Busta>(coda_tray.prova_a_ricevere())) {
        }
        while (std::holds_alternative<mot::IngressoCollegamento>(dal_link.prova_a_ricevere())) {
        }
    }
    std::sort(durate.begin(), durate.end());
    if (!durate.empty()) {
        state.counters["mediana_us"] = durate[durate.size() / 2];
        state.counters["p99_us"] = durate[std::min(durate.size() - 1, durate.size() * 99 / 100)];
    }
    ::close(pipe[0]);
    ::close(pipe[1]);
}

BENCHMARK(invito_fino_all_helper)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
