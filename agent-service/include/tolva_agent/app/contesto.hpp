#pragma once
// What the desktop-application side of the service shares: the context that the service loop
// builds once (data folder, cloud API address, assistance record, session snapshot, the loop's
// command channel), the commands it sends to the loop, its durations, the update client's calls
// it uses, and the runtime's blocking threads.
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cloud_link/chiave.hpp>
#include <comune/errore.hpp>
#include <ipc_win/busta.hpp>
#include <tolva_agent/condiviso/bloccante.hpp>

#include <tolva_agent/condiviso/code.hpp>
#include <tolva_agent/policy/policy.hpp>

namespace tolva_agent::assistenza {
struct AssistenzaCondivisa;
}

namespace tolva_agent::app {

namespace asio = boost::asio;
using comune::Risultato;

// ---- Commands to the service loop -----------------------------------------------------------

// The PC's identity changed (enrolment, stay-connected, disconnection, a called assistance
// withdrawn): the loop rebuilds its cloud link for the identity as it now stands.
struct IdentitaCambiata {};
// The desktop application set a new mode.
struct ModoCambiato {
    policy::Modo modo;
};
// A studio picked up the assistance code: the loop moves its cloud link to an assistance link.
struct AssistenzaRaccolta {
    std::string device_id;
    std::string jwks;  // compact JSON, empty when the cloud gave none
    std::shared_ptr<const cloud_link::chiave::IdentitaEffimera> effimera;
};
using ComandoApp = std::variant<IdentitaCambiata, ModoCambiato, AssistenzaRaccolta>;

// Hands a command to the loop's channel, waiting while it is full; false when the loop has gone.
using InviaComando = std::function<asio::awaitable<bool>(ComandoApp)>;

// ---- The running session, as the loop keeps it ------------------------------------------------

// One mutex over the running session's record (present while a session runs) and the loop's own data.
using InstantaneaSessione = servizio::InstantaneaSessione;

// ---- The update client, as far as the desktop application sees it ----------------------------

// A copy of the update progress record. `fase` indexes FASI_AGGIORNAMENTO.
struct FotografiaAvanzamento {
    std::size_t fase = 0;
    std::string versione_nuova;
    std::string messaggio;
    std::string da;
    std::uint64_t fatti = 0;
    std::uint64_t totale = 0;
};
inline constexpr std::string_view FASI_AGGIORNAMENTO[] = {"fermo",     "controllo",    "aggiornato", "scarico",
                                                          "verifica",  "in_attesa",    "installazione",
                                                          "completato", "errore",      "spento"};

// The update client's operations that the requests use; the service loop fills them when it
// runs an update client. An empty one behaves as a build without one: the marker is written,
// the progress stays "fermo", no release keys, nobody to wake, no reboot pending.
struct ServiziAggiornamenti {
    std::function<Risultato<std::filesystem::path>(const std::filesystem::path& dati)> chiedi_giro_adesso;
    std::function<bool()> leggi_avanzamento;
    std::function<FotografiaAvanzamento()> fotografia_avanzamento;
    std::function<bool()> chiavi_incorporate;
    std::function<void()> sveglia;
    std::function<bool()> riavvio_necessario;
};

// ---- Durations --------------------------------------------------------------------------------

// The durations of the desktop-application side; tests shorten them, the texts keep the real ones.
struct TempiApp {
    std::chrono::steady_clock::duration inattivita = std::chrono::seconds(120);
    std::chrono::steady_clock::duration riprova_pipe = std::chrono::seconds(5);
    std::chrono::steady_clock::duration giro_attesa = std::chrono::seconds(2);
    std::chrono::steady_clock::duration limite_attesa = std::chrono::seconds(660);
    std::chrono::steady_clock::duration sorveglianza_sessione = std::chrono::seconds(180);

    // Every duration multiplied by `scala` (0 < scala <= 1 in tests).
    static TempiApp scalati(double scala);
};

// ---- The context --------------------------------------------------------------------------------

// Built once by the service loop and shared by reference counting; nobody replaces its fields.
struct ContestoApp {
    std::filesystem::path cartella_dati;
    std::string api;  // the policy's cloud API address, never empty
    std::shared_ptr<assistenza::AssistenzaCondivisa> assistenza;
    std::shared_ptr<InstantaneaSessione> sessione;
    InviaComando comandi;  // empty when no loop listens: nothing is sent
    // Where the assistance's own tasks run (the service's runtime).
    asio::any_io_executor esecutore;
    ServiziAggiornamenti aggiornamenti;
    TempiApp tempi;
};

// A context with an idle assistance record and no session.
std::shared_ptr<ContestoApp> nuovo_contesto(std::filesystem::path cartella_dati, std::string api,
                                            asio::any_io_executor esecutore, InviaComando comandi = {});

// Hands a command to the loop; nothing when no loop listens or it has gone.
asio::awaitable<void> invia(const ContestoApp& contesto, ComandoApp comando);

// ---- Blocking work --------------------------------------------------------------------------------

// The runtime's pool for blocking work (HTTP requests, key operations, file writes): the pool of
// the runtime that runs `dove`.
using tolva_agent::esecutore_bloccante;

// A job that ended without a result: how the runtime describes its failure.
struct FiloFallito {
    std::string descrizione;
};

// Runs `lavoro` on the blocking pool and resumes the caller on its own executor. A job that
// throws gives its description; a job whose caller is aborted runs on to its end by itself.
// Pass a named job: GCC 12 destroys a temporary written inside `co_await` twice.
template <class G, class F = std::decay_t<G>>
asio::awaitable<std::expected<std::invoke_result_t<F&>, FiloFallito>> esegui_bloccante(G&& lavoro) {
    using R = std::invoke_result_t<F&>;
    using Esito = std::expected<R, FiloFallito>;
    auto avvia = [](auto gestore, F l) {
        auto ex = asio::get_associated_executor(gestore);
        auto tieni = asio::make_work_guard(ex);
        asio::post(esecutore_bloccante(ex), [g = std::move(gestore), l = std::move(l), tieni = std::move(tieni)]() mutable {
            std::optional<Esito> esito;
            try {
                esito.emplace(l());
            } catch (const std::exception& e) {
                esito.emplace(std::unexpected(FiloFallito{e.what()}));
            } catch (...) {
                esito.emplace(std::unexpected(FiloFallito{"eccezione sconosciuta"}));
            }
            auto ex = tieni.get_executor();
            asio::post(ex, [g = std::move(g), e = std::move(*esito), tieni = std::move(tieni)]() mutable {
                std::move(g)(std::move(e));
            });
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Esito)>(std::move(avvia), asio::use_awaitable,
                                                                             F(std::forward<G>(lavoro)));
}

}  // namespace tolva_agent::app
