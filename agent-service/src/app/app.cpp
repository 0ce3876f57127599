// The pipe server of the desktop application and the handler of one connection.
#include <tolva_agent/app/app.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <comune/registro.hpp>
#include <comune/tempo.hpp>
#include <comune/utf8.hpp>
#include <identita_win/identita.hpp>
#include <piattaforma/sicurezza.hpp>

#include <tolva_agent/app/assistenza_flusso.hpp>
#include <tolva_agent/policy/percorsi.hpp>
#include <tolva_agent/policy/testo_di_difetto.hpp>

namespace tolva_agent::app {

using comune::Errore;
using comune::registro::Campo;
using comune::registro::Testo;
using ipc_win::Busta;

namespace {

// Source name attached to every log line of this file.
constexpr std::string_view TARGET = "tolva_agent::app";

// Overload set for std::visit built from lambdas; C++20 aggregate deduction lets Sovraccarico{...}
// work without a guide.
template <class... T>
struct Sovraccarico : T... {
    using T::operator()...;
};

// Who is at the other end of the pipe, for the lines of the requests that change the PC.
std::vector<Campo> chi_chiede(const ipc_win::Pipe& pipe, std::vector<Campo> campi) {
    // Adds the SID derived from the client's uid and the client's process id to the given fields,
    // so log lines of requests that change the PC say who asked.
    const auto& altro = pipe.altro_lato();
    campi.emplace_back("utente", Testo{piattaforma::sicurezza::sid_di_uid(altro.uid)});
    campi.emplace_back("processo", static_cast<std::int64_t>(altro.pid));
    return campi;
}

// policy.toml as it was before an enrolment wrote its mode into it (nothing when it was missing).
struct PolicyPrima {
    std::filesystem::path percorso;
    // An empty optional means the file did not exist before, and restoring then removes it.
    std::optional<std::string> testo;
};

// An enrolment that did not happen leaves the mode as it found it.
Risultato<void> rimetti_policy(const PolicyPrima& prima) {
    // Restores the exact earlier bytes, or deletes the file when there were none; a failure comes
    // back as an error for the caller to log.
    if (prima.testo) return policy::scrivi_file(prima.percorso, *prima.testo);
    std::error_code ec;
    std::filesystem::remove(prima.percorso, ec);
    if (ec) return comune::fallisce(fmt::format("tolgo {}: {}", prima.percorso.string(), ec.message()));
    return {};
}

// Handles an Arruola request end to end: validates the token, allows one enrolment at a time
// through in_corso, writes the requested mode into policy.toml only on a PC without an identity,
// and runs the enrolment through esegui_bloccante. Afterwards it either announces the new mode or
// puts policy.toml back, logs the outcome and, on success, awaits annuncia_identita_cambiata.
asio::awaitable<ti::EsitoArruolamento> arruola(const ipc_win::Pipe& pipe, const ti::Arruola& richiesta,
                                               std::shared_ptr<ContestoApp> contesto, OperazioneArruolamento operazione,
                                               std::shared_ptr<std::atomic<bool>> in_corso) {
    // Name with surrounding spaces trimmed; an all-space name becomes empty and is then not passed
    // on (see nome_dato).
    const std::string nome(comune::utf8::taglia_spazi(richiesta.nome()));
    comune::registro::info(TARGET,
                           "servizio: l'applicazione chiede di collegare questo PC all'account di chi ha fatto l'accesso",
                           chi_chiede(pipe, {{"nome", Testo{nome}}, {"senza_conferma", richiesta.senza_conferma()}}));

    auto risposta = [&]() -> asio::awaitable<ti::EsitoArruolamento> {
        // The token is checked before anything is touched: a refused request changes nothing.
        if (auto rifiuto = valida_arruola(richiesta.token(), nome)) co_return *rifiuto;
        // exchange returns the previous value: true means another enrolment holds the flag and
        // this one stops without touching it; false means this call now owns the flag until the
        // store(false) after the work.
        if (in_corso->exchange(true))
            co_return esito_arruolamento_errore("altro",
                                                "un collegamento di questo computer è già in corso: aspetta che finisca");

        // On a PC that has an identity (readable or not) the enrolment changes nothing, the mode included.
        const auto presente = identita_win::identita::leggi_identita(contesto->cartella_dati);
        // The mode is written only when the identity read succeeded and found none; a read error
        // counts as an identity present, so the mode is left alone.
        const bool da_arruolare = presente && !*presente;
        const policy::Modo modo = modo_da_app(richiesta.senza_conferma());
        std::optional<PolicyPrima> prima;
        if (da_arruolare) {
            PolicyPrima p{percorsi::policy(contesto->cartella_dati), {}};
            auto scrivi = [&p, modo]() -> Risultato<void> {
                // Saves the current bytes first so a failed enrolment can restore them; a read
                // error with code 2 leaves p.testo empty, so a restore removes the file, while any
                // other read error stops before the mode is written.
                if (auto letto = policy::leggi_byte(p.percorso)) p.testo = std::move(*letto);
                else if (letto.error().codice() != 2) return std::unexpected(std::move(letto.error()));
                return policy::scrivi_modo(p.percorso, modo);
            };
            auto scritto = co_await esegui_bloccante(scrivi);
            // Either the blocking task itself failed or the write returned an error; the enrolment
            // still goes ahead, and because prima stays empty nothing is restored afterwards.
            if (!scritto || !*scritto)
                comune::registro::warn(
                    TARGET, "servizio: la modalità scelta non si è scritta, arruolo col file com'è",
                    {{"errore", Testo{!scritto ? "il filo che scriveva la policy è finito male: " + scritto.error().descrizione
                                               : scritto->error().testo()}}});
            else
                prima = std::move(p);
        }

        std::optional<std::string> nome_dato;
        if (!nome.empty()) nome_dato = nome;
        // Captures copies of the folder, api, token and name, so the blocking task does not
        // reference this coroutine's locals.
        auto arruola = [operazione, cartella = contesto->cartella_dati, api = contesto->api, token = richiesta.token(),
                        nome_dato] { return operazione(cartella, api, token, nome_dato); };
        auto lavoro = co_await esegui_bloccante(arruola);
        // Cleared after the work whatever its outcome, so the next request can enrol.
        in_corso->store(false);
        ti::EsitoArruolamento esito =
            lavoro ? esito_arruolamento(*lavoro, nome)
                   : esito_arruolamento_errore("altro", "il filo dell'arruolamento è finito male: " + lavoro.error().descrizione);
        // prima is set only when this call wrote the mode: success tells the rest of the service
        // through ModoCambiato, failure restores the earlier policy.toml.
        if (prima) {
            if (esito.ok()) {
                ComandoApp comando = ModoCambiato{modo};
                co_await invia(*contesto, std::move(comando));
            } else {
                auto rimetti = [&prima] { return rimetti_policy(*prima); };
                auto rimessa = co_await esegui_bloccante(rimetti);
                if (!rimessa || !*rimessa)
                    comune::registro::warn(TARGET, "servizio: la modalità di prima non si rimette",
                                           {{"errore", Testo{!rimessa ? rimessa.error().descrizione : rimessa->error().testo()}}});
            }
        }
        co_return esito;
    };
    ti::EsitoArruolamento esito = co_await risposta();
    if (esito.ok()) {
        comune::registro::info(TARGET,
                               "servizio: questo PC è collegato; rifaccio il collegamento al cloud con l'identità nuova, "
                               "senza riavviare il servizio",
                               {{"deviceId", Testo{esito.device_id()}}, {"nome", Testo{esito.nome()}}});
        // Awaited only on success, after the reply has been built and before it is returned.
        co_await assistenza::annuncia_identita_cambiata(*contesto);
    } else {
        comune::registro::warn(TARGET, "servizio: il computer non si è collegato",
                               {{"codice", Testo{esito.codice()}}, {"errore", Testo{esito.errore()}}});
    }
    co_return esito;
}

// With solo_avanzamento set, only the current progress is returned; otherwise the marker file is
// written first and, on success, the optional leggi_avanzamento and sveglia callbacks run.
// Progress is attached in both cases, even when the marker failed and ok is false.
asio::awaitable<ti::EsitoAggiornaAdesso> aggiorna_adesso(const ContestoApp& contesto, bool solo_avanzamento) {
    ti::EsitoAggiornaAdesso e;
    e.set_ok(true);
    if (!solo_avanzamento) {
        auto marcatore = chiedi_giro_adesso(contesto);
        if (!marcatore) {
            const std::string testo = marcatore.error().testo();
            comune::registro::warn(TARGET, "servizio: il giro degli aggiornamenti non si chiede", {{"errore", Testo{testo}}});
            e.set_ok(false);
            e.set_errore(testo);
        } else {
            comune::registro::info(TARGET, "servizio: l'applicazione chiede di cercare subito gli aggiornamenti");
            if (contesto.aggiornamenti.leggi_avanzamento) contesto.aggiornamenti.leggi_avanzamento();
            if (contesto.aggiornamenti.sveglia) contesto.aggiornamenti.sveglia();
        }
    }
    *e.mutable_avanzamento() = avanzamento_per_app(contesto);
    co_return e;
}

// Waits for policy.toml to hold the new mode before answering; dichiara_modo is then posted to the
// blocking executor and not awaited, so the answer can reach the app before it runs.
asio::awaitable<ti::EsitoModo> imposta_modo(const ipc_win::Pipe& pipe, bool senza_conferma,
                                            std::shared_ptr<ContestoApp> contesto) {
    const policy::Modo modo = modo_da_app(senza_conferma);
    const std::string testo(policy::testo(modo));
    comune::registro::info(TARGET, "servizio: l'applicazione imposta la modalità di questo computer",
                           chi_chiede(pipe, {{"modo", Testo{testo}}}));
    ti::EsitoModo e;
    auto scritta = co_await attendi_scrittura_policy(*contesto, modo);
    if (!scritta) {
        comune::registro::warn(TARGET, "servizio: la modalità non si è scritta", {{"errore", Testo{scritta.error()}}});
        e.set_ok(false);
        e.set_errore(scritta.error());
        co_return e;
    }
    // contesto is captured as a shared_ptr so the posted task keeps it alive after this coroutine
    // returns.
    asio::post(esecutore_bloccante(contesto->esecutore), [contesto, testo] { dichiara_modo(*contesto, testo); });
    e.set_ok(true);
    e.set_modo(testo);
    co_return e;
}

// True once the task has been told to stop.
asio::awaitable<bool> fermato() {
    // Any cancellation type other than none counts as stopped.
    auto stato = co_await asio::this_coro::cancellation_state;
    co_return stato.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// stato is set for every phase; codice and secondi_rimasti only for InAttesa, errore only for
// Errore, nome_studio for the four phases that carry a studio, and nothing more for the rest.
ti::StatoAssistenza stato_assistenza(const assistenza::FaseAssistenza& fase) {
    namespace f = assistenza::fasi;
    ti::StatoAssistenza s;
    s.set_stato(std::string(assistenza::testo_fase(fase)));
    std::visit(Sovraccarico{
                   [&](const f::InAttesa& a) {
                       s.set_codice(a.codice);
                       s.set_secondi_rimasti(a.secondi_rimasti);
                   },
                   [&](const f::Errore& e) { s.set_errore(e.messaggio); },
                   [&](const f::DomandaResta& d) { s.set_nome_studio(d.studio); },
                   [&](const f::Restato& d) { s.set_nome_studio(d.studio); },
                   [&](const f::Prenotato& d) { s.set_nome_studio(d.studio); },
                   [&](const f::GiaCollegato& d) { s.set_nome_studio(d.studio); },
                   [](const auto&) {},
               },
               fase);
    return s;
}

// Serves one client: each loop reads one envelope, answers by body type and writes one reply,
// until the client stays silent too long or a read or write fails; the returned Errore says why
// the connection ended.
asio::awaitable<Errore> gestisci_busta(ipc_win::Pipe pipe, std::shared_ptr<ContestoApp> contesto,
                                       OperazioneArruolamento operazione, std::shared_ptr<std::atomic<bool>> in_corso) {
    using namespace asio::experimental::awaitable_operators;
    ipc_win::LettorePipe lettore;
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // A fresh timer each loop, so inactivity is counted from the last reply.
        asio::steady_timer silenzio(ex, contesto->tempi.inattivita);
        // The || operator runs the read and the timer together and cancels the one that loses;
        // index 1 means the timer finished first.
        auto gara = co_await (ipc_win::pipe::leggi_busta(pipe, lettore) || silenzio.async_wait(asio::use_awaitable));
        if (gara.index() == 1) co_return Errore(fmt::format("nessuna richiesta in {} s: lascio la pipe a chi ne ha bisogno", 120));
        auto& letta = std::get<0>(gara);
        if (!letta) co_return std::move(letta.error());
        const Busta& richiesta = *letta;

        Busta risposta;
        switch (richiesta.corpo_case()) {
            case Busta::kChiediStato: {
                ti::StatoComputer s = stato_computer(*contesto);
                // The session snapshot is attached only when fotografia_sessione returns one.
                if (auto sessione = fotografia_sessione(*contesto->sessione)) *s.mutable_sessione() = std::move(*sessione);
                comune::registro::debug(TARGET, "servizio: l'applicazione ha chiesto lo stato di questo PC",
                                        {{"arruolato", s.arruolato()},
                                         {"deviceId", Testo{s.device_id()}},
                                         {"modo", Testo{s.modo()}},
                                         {"sessione", s.has_sessione()}});
                *risposta.mutable_stato_computer() = std::move(s);
                break;
            }
            case Busta::kArruola:
                *risposta.mutable_esito_arruolamento() =
                    co_await arruola(pipe, richiesta.arruola(), contesto, operazione, in_corso);
                break;
            case Busta::kChiediAssistenza: {
                auto fase = co_await assistenza::chiedi_da_app(contesto);
                comune::registro::info(TARGET, "servizio: l'applicazione chiede l'assistenza a chiamata",
                                       {{"stato", Testo{std::string(assistenza::testo_fase(fase))}}});
                *risposta.mutable_stato_assistenza() = stato_assistenza(fase);
                break;
            }
            case Busta::kAnnullaAssistenza: {
                co_await assistenza::annulla_da_app(contesto);
                comune::registro::info(TARGET, "servizio: l'applicazione ha annullato l'assistenza");
                // After cancelling, the reply always reports Inattiva, whatever phase
                // annulla_da_app left.
                const assistenza::FaseAssistenza inattiva = assistenza::fasi::Inattiva{};
                *risposta.mutable_stato_assistenza() = stato_assistenza(inattiva);
                break;
            }
            case Busta::kRispostaResta: {
                const bool resta = richiesta.risposta_resta().resta();
                comune::registro::info(TARGET, "servizio: l'applicazione risponde alla domanda di fine assistenza",
                                       chi_chiede(pipe, {{"resta", resta}}));
                auto fase = co_await assistenza::rispondi_resta(contesto, resta);
                *risposta.mutable_stato_assistenza() = stato_assistenza(fase);
                break;
            }
            case Busta::kScollega: {
                auto esito = co_await assistenza::scollega_da_app(contesto);
                auto* e = risposta.mutable_esito_scollega();
                if (esito) {
                    comune::registro::info(TARGET, "servizio: questo computer non è più collegato a quello studio",
                                           chi_chiede(pipe, {{"studio", Testo{esito->value_or("")}}}));
                    e->set_ok(true);
                } else {
                    comune::registro::warn(TARGET, "servizio: lo scollegamento non è riuscito",
                                           chi_chiede(pipe, {{"errore", Testo{esito.error()}}}));
                    e->set_ok(false);
                    e->set_errore(esito.error());
                }
                break;
            }
            case Busta::kAggiornaAdesso:
                *risposta.mutable_esito_aggiorna_adesso() =
                    co_await aggiorna_adesso(*contesto, richiesta.aggiorna_adesso().solo_avanzamento());
                break;
            case Busta::kImpostaModo:
                *risposta.mutable_esito_modo() = co_await imposta_modo(pipe, richiesta.imposta_modo().senza_conferma(), contesto);
                break;
            default: {
                std::vector<Campo> campi;
                if (auto nome = ipc_win::servizio::nome_del_corpo(richiesta)) campi.emplace_back("corpo", Testo{std::string(*nome)});
                comune::registro::warn(TARGET, "servizio: busta inattesa dall'applicazione, la butto", std::move(campi));
                // Unknown bodies get no reply: continue skips the write and restarts the silence
                // timer.
                continue;
            }
        }
        risposta.set_ts_ms(comune::ora_ms());
        // The silence limit holds for the answer too: a client that stops reading loses the pipe.
        const ipc_win::LimiteScrittura limite{std::nullopt, contesto->tempi.inattivita};
        if (auto scritta = co_await ipc_win::pipe::scrivi_busta(pipe, risposta, limite); !scritta) {
            if (scritta.error().codice() == ipc_win::ERRORE_SCRITTURA_SCADUTA)
                co_return Errore(fmt::format("la risposta non è stata letta in {} s: lascio la pipe a chi ne ha bisogno", 120));
            co_return std::move(scritta.error());
        }
    }
}

// Serves clients one after another: the next pipe instance is requested only after gestisci_busta
// returns, and all of them share in_corso. Failures to create an instance or to accept a client
// are logged and retried after tempi.riprova_pipe, unless the coroutine was cancelled.
asio::awaitable<void> servi_pipe(std::string nome_pipe, std::shared_ptr<ContestoApp> contesto,
                                 OperazioneArruolamento operazione) {
    // Access is limited to interactive users by AccessoPipe::utenti_interattivi.
    auto server = ipc_win::ServerPipe::nuovo(nome_pipe, ipc_win::AccessoPipe::utenti_interattivi());
    auto in_corso = std::make_shared<std::atomic<bool>>(false);
    comune::registro::info(TARGET, "servizio: la pipe dell'applicazione desktop è aperta", {{"pipe", Testo{nome_pipe}}});
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::optional<Errore> guasto;
        auto istanza = co_await server.prossima_istanza();
        if (!istanza) {
            guasto = std::move(istanza.error());
        } else {
            auto pipe = co_await ipc_win::pipe::attendi_client(std::move(*istanza));
            if (!pipe) {
                guasto = std::move(pipe.error());
            } else {
                Errore fine = co_await gestisci_busta(std::move(*pipe), contesto, operazione, in_corso);
                // A client that ended because of the service stop ends the server too, without
                // logging a departure.
                if (co_await fermato()) co_return;
                comune::registro::info(TARGET, "servizio: il client dell'applicazione se n'è andato", {{"errore", Testo{fine.testo()}}});
                // A normal client departure goes straight back to the next instance without the
                // retry wait.
                continue;
            }
        }
        // At the service's stop the waits end cancelled: that is no failure of the pipe.
        if (co_await fermato()) co_return;
        comune::registro::warn(TARGET, fmt::format("servizio: la pipe dell'applicazione non si apre, riprovo fra {} s", 5),
                               {{"pipe", Testo{nome_pipe}}, {"errore", Testo{guasto->testo()}}});
        asio::steady_timer attesa(ex, contesto->tempi.riprova_pipe);
        co_await attesa.async_wait(asio::use_awaitable);
    }
}

// Entry point that serves the pipe named NOME_PIPE_APP.
asio::awaitable<void> servi_pipe_app(std::shared_ptr<ContestoApp> contesto, OperazioneArruolamento operazione) {
    return servi_pipe(std::string(NOME_PIPE_APP), std::move(contesto), std::move(operazione));
}

}  // namespace tolva_agent::app
