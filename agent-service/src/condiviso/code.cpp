/*
 * Helpers shared by the agent service for moving envelopes and keeping a snapshot of the current
 * session. Outgoing envelopes are stamped with wall-clock milliseconds and offered to a
 * non-blocking sender; failed sends and dropped envelopes feed counters, which log a warning
 * whenever `conta` yields a value. Three updaters apply open-session, session lifecycle and
 * statistics envelopes to one `InstantaneaSessione` under its mutex. Rights that arrive before a
 * session starts are held as pending and copied in when it starts. Telemetry records are routed to
 * the outbox by their kind.
 */
#include <tolva_agent/condiviso/code.hpp>

#include <chrono>

#include <fmt/format.h>

#include <agent_telemetria/outbox.hpp>
#include <comune/registro.hpp>
#include <tolva_agent/condiviso/contatori.hpp>

namespace tolva_agent::servizio {

namespace registro = comune::registro;
using ipc_win::Busta;

namespace {
constexpr std::string_view TARGET = "tolva_agent::servizio";
}

std::uint64_t ora_unix_ms() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives a negative duration, which would wrap when cast to
    // unsigned, so it is clamped to 0.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string nome_busta(const Busta& b) {
    if (auto nome = ipc_win::servizio::nome_del_corpo(b)) return std::string(*nome);
    return "una busta senza corpo";
}

void accoda_busta(const MittenteBuste& coda, comune::Contatore& contatore, std::string_view verso, Busta busta) {
    busta.set_ts_ms(ora_unix_ms());
    // The name is read before `busta` is moved into the sender, because it is needed for the
    // warning after the move.
    const std::string nome = nome_busta(busta);
    const auto esito = coda.prova_invio(std::move(busta));
    if (esito == comune::canale::EsitoInvio::Inviato) return;
    // Per the message, `c->first` is the count in the last `INTERVALLO_CONTATORI_S` seconds and
    // `c->second` the total since start; no warning is written when `conta` returns nothing.
    if (auto c = conta(contatore))
        registro::warn(TARGET, fmt::format("servizio: buste non accodate verso {}: {} negli ultimi {} s ({} dall'avvio), l'ultima era {} e "
                                           "non è passata perché {}",
                                           verso, c->first, INTERVALLO_CONTATORI_S, c->second, nome,
                                           esito == comune::canale::EsitoInvio::Pieno ? "no available capacity" : "channel closed"));
}

void conta_buste_buttate(comune::Contatore& buste_buttate, std::string_view figlio, const Busta& busta) {
    if (auto c = conta(buste_buttate))
        registro::warn(TARGET, fmt::format("servizio: buste buttate perché {} non c'è più: {} negli ultimi {} s ({} dall'avvio), l'ultima era {}",
                                           figlio, c->first, INTERVALLO_CONTATORI_S, c->second, nome_busta(busta)));
}

void aggiorna_apertura_condivisa(InstantaneaSessione& ist, const Busta& b) {
    if (b.corpo_case() != Busta::kOpenSession) return;
    std::lock_guard lock(ist.m);
    const auto& apertura = b.open_session();
    // An open-session envelope without rights clears any pending rights rather than keeping older
    // ones.
    if (apertura.has_rights()) ist.diritti_in_attesa = apertura.rights();
    else ist.diritti_in_attesa.reset();
    // If a session is already running, the new rights also take effect on it at once, besides
    // being stored for a later start.
    if (ist.sessione && apertura.has_rights()) {
        ist.sessione->controllo = apertura.rights().control();
        ist.sessione->appunti = apertura.rights().clipboard();
    }
}

void aggiorna_sessione_condivisa(InstantaneaSessione& ist, const Busta& b, std::uint64_t ora_ms) {
    std::lock_guard lock(ist.m);
    if (b.corpo_case() == Busta::kSessionEnded) {
        ist.sessione.reset();
        ist.diritti_in_attesa.reset();
        return;
    }
    if (b.corpo_case() != Busta::kSessionStarted) return;
    const auto& inizio = b.session_started();
    // A new session record, with a fresh start time, is created only when none exists or the
    // viewer name changed. A repeated start from the same viewer keeps `dal_ms` and the statistics
    // gathered so far.
    if (!ist.sessione || ist.sessione->chi != inizio.viewer_name()) {
        ist.sessione = SessioneInCorso{};
        ist.sessione->dal_ms = ora_ms;
    }
    ist.sessione->chi = inizio.viewer_name();
    ist.sessione->studio = inizio.org_name();
    ist.sessione->codice = inizio.security_code();
    if (ist.diritti_in_attesa) {
        ist.sessione->controllo = ist.diritti_in_attesa->control();
        ist.sessione->appunti = ist.diritti_in_attesa->clipboard();
    }
}

void aggiorna_statistiche_condivise(InstantaneaSessione& ist, const Busta& b) {
    std::lock_guard lock(ist.m);
    // Statistics that arrive while no session is running are dropped.
    if (!ist.sessione) return;
    auto& s = *ist.sessione;
    if (b.corpo_case() == Busta::kHelperStats) {
        const auto& st = b.helper_stats();
        if (st.has_codec()) s.codec = st.codec();
        if (st.has_width()) s.larghezza = st.width();
        if (st.has_height()) s.altezza = st.height();
        if (st.has_rtt_ms()) s.rtt_ms = st.rtt_ms();
        // `fps` and `kbps` are always overwritten, while the optional fields keep their last value
        // when absent.
        s.fps = st.fps_captured();
        s.kbps = st.kbps_wire();
    } else if (b.corpo_case() == Busta::kSessionState) {
        const auto& st = b.session_state();
        // Empty strings leave the previous state and path unchanged.
        if (!st.state().empty()) s.stato = st.state();
        if (!st.path().empty()) s.strada = st.path();
    }
}

void deposita_telemetria(const tolva::internal::Telemetria& t, agent_telemetria::outbox::Outbox* outbox,
                         comune::Contatore& telemetrie_non_depositate) {
    // Without an outbox, telemetry is silently discarded and nothing is counted.
    if (!outbox) return;
    comune::Risultato<void> esito;
    if (t.kind() == "logs") {
        auto r = agent_telemetria::outbox::deposita_lotto_grezzo(*outbox, t.process(), t.json());
        if (!r) esito = std::unexpected(r.error());
    } else if (t.kind() == "panic") {
        auto r = agent_telemetria::outbox::deposita_crash_grezzo(*outbox, t.process(), t.json());
        if (!r) esito = std::unexpected(r.error());
    } else {
        esito = comune::fallisce(fmt::format("tipo di telemetria sconosciuto: {}", t.kind()));
    }
    // `esito` stays successful unless one of the branches above assigned an error, so only failed
    // deposits and unknown kinds reach the counter.
    if (esito) return;
    if (auto c = conta(telemetrie_non_depositate))
        registro::warn(TARGET, fmt::format("servizio: telemetrie non depositate: {} negli ultimi {} s ({} dall'avvio), l'ultima da {} perché {}",
                                           c->first, INTERVALLO_CONTATORI_S, c->second, t.process(), esito.error().testo()));
}

}  // namespace tolva_agent::servizio
