// The loop's handlers of the lab viewer, the children's pipes and queues, the relaunches, the
// consent deadline and the console poll.
#include <fmt/format.h>

#include <comune/registro.hpp>

#include "agganci.hpp"
#include "stato_ciclo.hpp"

namespace tolva_agent::servizio {

namespace asio = boost::asio;
namespace registro = comune::registro;
using ipc_win::Busta;

namespace {

constexpr std::string_view TARGET = "tolva_agent::servizio";
// These reason texts travel in the CloseSession and SessionEnded envelopes, so the tray and the
// helper receive the same wording for one event.
constexpr std::string_view VIEWER_ANDATO = "il viewer se n'è andato";
constexpr std::string_view CONSOLE_CAMBIATA = "la sessione console è cambiata";
constexpr std::string_view HELPER_CHIUSO = "l'helper si è chiuso";

// Neither helper writes to the pipe: the envelope is queued on verso_tray or verso_helper, and
// accoda_busta is given the matching non-queued counter.
void al_tray(StatoCiclo& s, Busta b) { accoda_busta(s.verso_tray, s.contatori.non_accodate_tray, IL_TRAY, std::move(b)); }
void all_helper(StatoCiclo& s, Busta b) { accoda_busta(s.verso_helper, s.contatori.non_accodate_helper, L_HELPER, std::move(b)); }

// CloseSession carries the reason to the helper, while SessionEnded (below) carries it to the
// tray.
Busta chiusura(std::string_view motivo) {
    Busta b;
    b.mutable_close_session()->set_reason(std::string(motivo));
    return b;
}
Busta sessione_finita(std::string_view motivo) {
    Busta b;
    b.mutable_session_ended()->set_reason(std::string(motivo));
    return b;
}

// What follows a console change that took the helper away.
void dopo_congedo_per_console(StatoCiclo& s) {
    // Runs only after controlla_sessione_console reports that it dismissed the helper, and the
    // cloud sessions are told first. A pending lab consent is withdrawn at the tray and an open
    // lab session is ended. A Cloud slot or an empty slot is left untouched here.
    auto c = s.contesto_sessioni();
    sessione_cloud::helper_morto(s.sessioni_cloud, c);
    if (s.sessione_in_corso.e<Occupazione::ConsensoLaboratorio>()) {
        manda_al_tray(s.consenso, s.verso_tray, s.contatori, CONSOLE_CAMBIATA);
        s.sessione_in_corso.stato = Occupazione::Nessuna{};
    } else if (s.sessione_in_corso.e<Occupazione::Laboratorio>()) {
        // The log line appears only when conta_testo returns a text. The state changes that follow
        // do not depend on it.
        if (auto n = conta_testo(s.contatori.sessioni_chiuse))
            registro::info(TARGET, fmt::format("servizio: l'helper se n'è andato col cambio della sessione console, chiudo la sessione ({})", *n));
        al_tray(s, sessione_finita(CONSOLE_CAMBIATA));
        s.sessione_in_corso.stato = Occupazione::Nessuna{};
        s.consenso.scadenza.reset();
    }
}

}  // namespace

// An empty event means the signaling channel never started or has ended. lab_chiuso records this,
// and the warning tells the operator that no viewer can connect until the service restarts.
asio::awaitable<void> gestisci_evento_lab(StatoCiclo& s, std::optional<EventoViewer> evento) {
    if (!evento) {
        registro::warn(TARGET, fmt::format("servizio: il signaling non è partito o si è fermato (porta {} già in uso?): nessun viewer potrà "
                                           "collegarsi finché il servizio non riparte",
                                           s.policy.porta_signaling));
        s.lab_chiuso = true;
        co_return;
    }
    switch (evento->tipo) {
        case EventoViewer::Tipo::Collegato: {
            auto c = s.contesto_lab();
            arriva_viewer(c);
            co_return;
        }
        case EventoViewer::Tipo::Risposta: {
            // A viewer's SDP answer is forwarded only while a lab session holds the slot and only
            // up to TETTO_RISPOSTA_SDP bytes. Either refusal is counted and the answer is dropped.
            if (!s.sessione_in_corso.e<Occupazione::Laboratorio>()) {
                conta_messaggi_viewer_rifiutati(s.contatori.messaggi_viewer_rifiutati, "una risposta SDP senza una sessione aperta");
                co_return;
            }
            if (evento->sdp.size() > TETTO_RISPOSTA_SDP) {
                conta_messaggi_viewer_rifiutati(s.contatori.messaggi_viewer_rifiutati,
                                                fmt::format("una risposta SDP di {} byte, oltre il tetto di {}", evento->sdp.size(), TETTO_RISPOSTA_SDP));
                co_return;
            }
            if (auto n = conta_testo(s.contatori.risposte_sdp))
                registro::info(TARGET, fmt::format("servizio: risposta SDP dal viewer, l'ultima di {} byte ({})", evento->sdp.size(), *n));
            Busta b;
            // The SDP text is moved into a SignalingIn envelope and queued for the helper.
            b.mutable_signaling_in()->set_payload(std::move(evento->sdp));
            all_helper(s, std::move(b));
            co_return;
        }
        case EventoViewer::Tipo::Scollegato: {
            // A viewer leaving never disturbs a cloud session in the slot. In every other case the
            // slot is emptied and any consent deadline is dropped, even when the slot was already
            // free.
            if (s.sessione_in_corso.e<Occupazione::Cloud>()) co_return;
            if (s.sessione_in_corso.e<Occupazione::ConsensoLaboratorio>()) {
                if (auto n = conta_testo(s.contatori.sessioni_chiuse))
                    registro::info(TARGET, fmt::format("servizio: il viewer se n'è andato mentre si aspettava il consenso: la richiesta decade ({})", *n));
                // While consent is pending no session has opened yet, so only the tray is told
                // that the request has lapsed; the helper gets nothing.
                manda_al_tray(s.consenso, s.verso_tray, s.contatori, VIEWER_ANDATO);
            } else if (s.sessione_in_corso.e<Occupazione::Laboratorio>()) {
                if (auto n = conta_testo(s.contatori.sessioni_chiuse))
                    registro::info(TARGET, fmt::format("servizio: il viewer se n'è andato, chiudo la sessione ({})", *n));
                // Both children hear of it with the same reason: the helper gets CloseSession and
                // the tray gets SessionEnded.
                all_helper(s, chiusura(VIEWER_ANDATO));
                al_tray(s, sessione_finita(VIEWER_ANDATO));
            }
            s.sessione_in_corso.stato = Occupazione::Nessuna{};
            s.consenso.scadenza.reset();
            co_return;
        }
    }
}

asio::awaitable<void> gestisci_dall_helper(StatoCiclo& s, Letta letta) {
    // A failed read means the helper's pipe is gone. The cloud sessions hear of it first, then the
    // helper record is taken out and dismissed, and the relaunch is scheduled last through
    // ritardo_rilancio with the helper's death record.
    if (!letta) {
        registro::info(TARGET, fmt::format("servizio: la pipe dell'helper si è chiusa ({})", letta.error().testo()));
        auto c = s.contesto_sessioni();
        sessione_cloud::helper_morto(s.sessioni_cloud, c);
        if (auto helper = std::exchange(s.figli.helper, std::nullopt)) co_await congeda_figlio(std::move(*helper), "helper");
        // A lab session cannot go on without its helper: it ends here, so that the next helper
        // can serve a new viewer.
        if (s.sessione_in_corso.e<Occupazione::Laboratorio>()) {
            if (auto n = conta_testo(s.contatori.sessioni_chiuse))
                registro::info(TARGET, fmt::format("servizio: l'helper se n'è andato durante la sessione di laboratorio, la chiudo ({})", *n));
            al_tray(s, sessione_finita(HELPER_CHIUSO));
            // posto_viewer is dereferenced with no check, so it must be set before any helper pipe
            // event is handled.
            avvisa_viewer(*s.posto_viewer, "niente-helper", "l'helper della macchina controllata si è chiuso: la sessione finisce");
            s.sessione_in_corso.stato = Occupazione::Nessuna{};
            s.consenso.scadenza.reset();
        }
        ritardo_rilancio(s.figli.morti_helper, s.figli.rilancio_helper, "helper");
        co_return;
    }
    Busta busta = std::move(*letta);
    // An envelope with no body is counted as a protocol anomaly and dropped. It never reaches the
    // statistics or the routing below.
    if (busta.corpo_case() == Busta::CORPO_NOT_SET) {
        if (auto n = conta_testo(s.contatori.anomalie_buste))
            registro::warn(TARGET, fmt::format("servizio: buste senza corpo dall'helper, errore di protocollo ({})", *n));
        co_return;
    }
    // The statistics are updated for every envelope that has a body. The cloud sessions then get
    // the first chance to take it; when dall_helper returns true the envelope stops there, and
    // otherwise it goes to the viewer side through busta_dall_helper.
    aggiorna_statistiche_condivise(*s.istantanea, busta);
    auto c = s.contesto_sessioni();
    if (sessione_cloud::dall_helper(s.sessioni_cloud, c, busta)) co_return;
    busta_dall_helper(std::move(busta), *s.posto_viewer, s.outbox(), s.contatori);
}

asio::awaitable<void> gestisci_dal_tray(StatoCiclo& s, Letta letta) {
    if (!letta) {
        const auto errore = letta.error().testo();
        // Only the log level and the text depend on the mode; the recovery below is the same for
        // all three modes.
        switch (s.policy.modo) {
            case policy::Modo::Unattended:
                registro::info(TARGET, fmt::format("servizio: la pipe del tray si è chiusa ({}), lo rilancio", errore));
                break;
            case policy::Modo::Approval:
                registro::warn(TARGET, fmt::format("servizio: la pipe del tray si è chiusa ({}). Con mode=approval le sessioni di laboratorio e quelle "
                                                   "col permesso in `consent` non potranno aprirsi finché il tray non torna: lo rilancio",
                                                   errore));
                break;
            case policy::Modo::Consent:
                registro::warn(TARGET, fmt::format("servizio: la pipe del tray si è chiusa ({}). Con mode=consent nessuna sessione potrà aprirsi finché "
                                                   "il tray non torna: lo rilancio",
                                                   errore));
                break;
        }
        if (auto tray = std::exchange(s.figli.tray, std::nullopt)) co_await congeda_figlio(std::move(*tray), "tray");
        // Whether a consent was pending is read before the deadline is cleared. The viewer is
        // warned only when a lab consent was really waiting, and a cloud consent is left to
        // tray_morto.
        const bool in_attesa = s.consenso.scadenza.has_value();
        s.consenso.scadenza.reset();
        if (in_attesa && s.sessione_in_corso.e<Occupazione::ConsensoLaboratorio>()) {
            s.sessione_in_corso.stato = Occupazione::Nessuna{};
            avvisa_viewer(*s.posto_viewer, "consenso-scaduto",
                          "il programma che chiedeva il consenso sulla macchina controllata si è chiuso: la sessione non si apre");
        }
        auto c = s.contesto_sessioni();
        sessione_cloud::tray_morto(s.sessioni_cloud, c);
        ritardo_rilancio(s.figli.morti_tray, s.figli.rilancio_tray, "tray");
        co_return;
    }
    Busta busta = std::move(*letta);
    if (busta.corpo_case() == Busta::CORPO_NOT_SET) {
        if (auto n = conta_testo(s.contatori.anomalie_buste))
            registro::warn(TARGET, fmt::format("servizio: buste senza corpo dal tray, errore di protocollo ({})", *n));
        co_return;
    }
    auto c = s.contesto_sessioni();
    // Uses the same routing as the helper side: the cloud sessions get the first chance, and
    // otherwise the lab logic handles the tray's envelope.
    if (sessione_cloud::dal_tray(s.sessioni_cloud, c, busta)) co_return;
    auto lab = s.contesto_lab();
    busta_dal_tray(lab, std::move(busta));
}

asio::awaitable<void> gestisci_verso_helper(StatoCiclo& s, Busta busta) {
    // The shared opening record is updated before the helper check, so it changes even when the
    // envelope is then dropped because no helper is running.
    aggiorna_apertura_condivisa(*s.istantanea, busta);
    if (!s.figli.helper) {
        conta_buste_buttate(s.contatori.buste_buttate, L_HELPER, busta);
        co_return;
    }
    // A write failure is treated as a broken helper: it is dismissed and a relaunch is scheduled.
    // This envelope is not retried.
    auto scritta = co_await scrivi_al_figlio(*s.figli.helper, busta);
    if (scritta) co_return;
    registro::warn(TARGET, fmt::format("servizio: busta non mandata all'helper ({}), lo congedo", scritta.error().testo()));
    if (auto helper = std::exchange(s.figli.helper, std::nullopt)) co_await congeda_figlio(std::move(*helper), "helper");
    ritardo_rilancio(s.figli.morti_helper, s.figli.rilancio_helper, "helper");
}

// Every envelope except SessionStarted updates the shared session snapshot. SessionStarted does so
// only while the slot is still occupied.
asio::awaitable<void> gestisci_verso_tray(StatoCiclo& s, Busta busta) {
    // A SessionStarted of a session that has left the slot meanwhile must not bring it back.
    if (!busta.has_session_started() || !s.sessione_in_corso.libera()) aggiorna_sessione_condivisa(*s.istantanea, busta, ora_unix_ms());
    if (!s.figli.tray) {
        conta_buste_buttate(s.contatori.buste_buttate, IL_TRAY, busta);
        co_return;
    }
    auto scritta = co_await scrivi_al_figlio(*s.figli.tray, busta);
    if (scritta) co_return;
    registro::warn(TARGET, fmt::format("servizio: busta non mandata al tray ({}), lo congedo", scritta.error().testo()));
    if (auto tray = std::exchange(s.figli.tray, std::nullopt)) co_await congeda_figlio(std::move(*tray), "tray");
    // Left without a relaunch the PC would have no tray until the next log-on.
    ritardo_rilancio(s.figli.morti_tray, s.figli.rilancio_tray, "tray");
}

// The pending relaunch is cleared first, so returning early for lack of a wanted session leaves
// nothing scheduled. The test-crash argument is taken out with exchange, so it applies to this one
// launch only.
asio::awaitable<void> rilancia_helper(StatoCiclo& s) {
    s.figli.rilancio_helper.reset();
    if (!s.figli.sessione_voluta) co_return;
    auto crash = std::exchange(s.figli.crash_prossimo_helper, std::nullopt);
    auto esito = co_await lancia_helper(s.contesto, *s.figli.sessione_voluta, std::move(crash), s.encoder());
    // esito_lancio_helper stores the launch result in figli; on that path the relaunch is not
    // rescheduled here.
    esito_lancio_helper(std::move(esito), s.figli);
}

// Works like rilancia_helper, with two differences: a failed launch schedules the next try itself,
// and a successful one clears the tray's death record.
asio::awaitable<void> rilancia_tray(StatoCiclo& s) {
    s.figli.rilancio_tray.reset();
    if (!s.figli.sessione_tray) co_return;
    s.figli.tray = co_await lancia_tray(s.contesto, *s.figli.sessione_tray, std::exchange(s.figli.tray, std::nullopt),
                                        viewer_per_il_tray(s.sessione_in_corso));
    if (!s.figli.tray) ritardo_rilancio(s.figli.morti_tray, s.figli.rilancio_tray, "tray");
    else s.figli.morti_tray.clear();
}

// The tray gets a ConsentCancel with the request's id and the reason "scaduto", and the cloud
// sessions are told, whatever holds the slot. Only a lab consent also empties the slot and warns
// the viewer.
void consenso_scaduto(StatoCiclo& s) {
    s.consenso.scadenza.reset();
    Busta annulla;
    annulla.mutable_consent_cancel()->set_id(s.consenso.id);
    annulla.mutable_consent_cancel()->set_reason("scaduto");
    al_tray(s, std::move(annulla));
    auto c = s.contesto_sessioni();
    sessione_cloud::consenso_scaduto(s.sessioni_cloud, c);
    if (!s.sessione_in_corso.e<Occupazione::ConsensoLaboratorio>()) return;
    // The grace period is ATTESA_CONSENSO minus TIMEOUT_CONSENSO_TRAY_S. For instance, a 35 s wait
    // and a 30 s tray timeout log 35, 30 and 5.
    if (auto n = conta_testo(s.contatori.esiti_consenso))
        registro::warn(TARGET, fmt::format("servizio: il tray non ha risposto al consenso in {} s ({} s della richiesta più {} s di grazia): la sessione "
                                           "non si apre. La risposta la manda il tray anche quando scade: se non è arrivata, la sua finestra non si "
                                           "è aperta o il tray è morto ({})",
                                           ATTESA_CONSENSO.count(), TIMEOUT_CONSENSO_TRAY_S, ATTESA_CONSENSO.count() - TIMEOUT_CONSENSO_TRAY_S, *n));
    s.sessione_in_corso.stato = Occupazione::Nessuna{};
    avvisa_viewer(*s.posto_viewer, "consenso-scaduto",
                  "nessuno ha risposto alla richiesta di consenso sulla macchina controllata: la sessione non si apre");
}

// CambioConsole::calcola compares the wanted session with the current console session. A true
// result from controlla_sessione_console means the helper was dismissed, and
// dopo_congedo_per_console then settles the slot.
asio::awaitable<void> controlla_console(StatoCiclo& s) {
    auto cambio = CambioConsole::calcola(s.figli.sessione_voluta, processi_win::sessione_console());
    if (co_await controlla_sessione_console(cambio, s.figli, s.contesto, s.encoder())) dopo_congedo_per_console(s);
}

// Acts as an edge detector: the hooks run only when the open-cloud-session state flips.
// sessione_assistita_attiva keeps the last state seen, so repeated calls with no change do
// nothing.
void bordo_sessione_assistita(StatoCiclo& s) {
    const auto* cloud = std::get_if<Occupazione::Cloud>(&s.sessione_in_corso.stato);
    const bool in_corso = cloud && cloud->sessione && sessione_cloud::aperta(*cloud->sessione);
    if (in_corso == s.sessione_assistita_attiva) return;
    if (in_corso) aggancio::sessione_cominciata(s);
    else aggancio::sessione_finita(s);
    s.sessione_assistita_attiva = in_corso;
}

// A lab session shows VIEWER_DI_LABORATORIO. A cloud session shows its viewer only once
// sessione_cloud::aperta says it is open. Any other slot yields no name.
std::optional<std::string> viewer_per_il_tray(const Occupazione& o) {
    if (o.e<Occupazione::Laboratorio>()) return std::string(VIEWER_DI_LABORATORIO);
    if (auto* c = std::get_if<Occupazione::Cloud>(&o.stato))
        if (c->sessione && sessione_cloud::aperta(*c->sessione)) return sessione_cloud::viewer(*c->sessione);
    return std::nullopt;
}

}  // namespace tolva_agent::servizio
