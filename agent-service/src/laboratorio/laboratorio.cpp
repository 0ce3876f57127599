/*
 * Runs the lab session for one viewer. arriva_viewer either refuses the viewer, opens the session
 * at once in unattended mode, or asks the tray for consent. busta_dal_tray then reacts to the
 * consent reply or to a disconnect. The shared state sessione_in_corso.stato moves from Nessuna to
 * ConsensoLaboratorio to Laboratorio and back to Nessuna. Messages to the helper and to the tray
 * are queued through accoda_busta, and the viewer hears outcomes as JSON notices through
 * avvisa_viewer. consenso.scadenza marks a pending consent request, and both a matching reply and
 * manda_al_tray clear it.
 */
#include <tolva_agent/laboratorio/laboratorio.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <comune/registro.hpp>

namespace tolva_agent::servizio {

namespace registro = comune::registro;
using ipc_win::Busta;

namespace {

constexpr std::string_view TARGET = "tolva_agent::servizio";
// One reason text is reused in the close envelope to the helper, the ended envelope to the tray
// and the notice to the viewer, so all three read alike.
constexpr std::string_view CHIUSA_DAL_TRAY = "l'utente della macchina controllata ha chiuso la sessione";

const char* vero_falso(bool b) { return b ? "true" : "false"; }

// Each queue has its own counter of envelopes that could not be queued, so losses to the tray and
// to the helper are counted apart.
void al_tray(ContestoLab& c, Busta b) { accoda_busta(c.coda_tray, c.contatori.non_accodate_tray, IL_TRAY, std::move(b)); }
void all_helper(ContestoLab& c, Busta b) { accoda_busta(c.coda_helper, c.contatori.non_accodate_helper, L_HELPER, std::move(b)); }

// The helper is told first, with the rights taken from the policy, and the tray second. Only then
// does the state become Laboratorio, the only state in which a later Disconnect from the tray is
// acted on.
void apri_sessione(ContestoLab& c) {
    all_helper(c, apertura_lab(c.policy, c.sessione_helper));
    al_tray(c, sessione_iniziata_lab());
    c.sessione_in_corso.stato = Occupazione::Laboratorio{};
}

}  // namespace

// Builds a compact one-line JSON object whose keys keep the order codice, testo, type, e.g.
// {"codice":"occupato","testo":"...","type":"avviso"}. error_handler_t::replace makes invalid
// UTF-8 in the text come out as replacement characters instead of throwing.
std::string avviso_al_viewer(std::string_view codice, std::string_view testo) {
    nlohmann::ordered_json j;
    j["codice"] = std::string(codice);
    j["testo"] = std::string(testo);
    j["type"] = "avviso";
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The send result is discarded, so a notice that does not reach the viewer changes nothing here.
void avvisa_viewer(PostoViewer& posto, std::string_view codice, std::string_view testo) {
    (void)signaling_dev::manda_al_viewer(posto, avviso_al_viewer(codice, testo));
}

Busta apertura_lab(const policy::Policy& policy, std::optional<std::uint32_t> sessione_helper) {
    Busta b;
    auto* a = b.mutable_open_session();
    // The helper session number goes as decimal text, or as an empty string when it is not known.
    a->set_sid(sessione_helper ? std::to_string(*sessione_helper) : std::string());
    auto* d = a->mutable_rights();
    d->set_control(policy.diritti.control);
    d->set_view(policy.diritti.view);
    d->set_clipboard(policy.diritti.clipboard);
    // File rights need control as well: files=true with control=false sends files=false.
    d->set_files(policy.diritti.files && policy.diritti.control);
    // The terminal right is always sent off, whatever the policy says.
    d->set_terminale(false);
    a->set_viewer_name(std::string(VIEWER_DI_LABORATORIO));
    return b;
}

Busta sessione_iniziata_lab() {
    Busta b;
    b.mutable_session_started()->set_viewer_name(std::string(VIEWER_DI_LABORATORIO));
    return b;
}

// conta yields a pair only when a line is due: first is the count in the current window, second is
// the total since start.
void conta_messaggi_viewer_rifiutati(comune::Contatore& c, std::string_view cosa) {
    if (auto n = conta(c))
        registro::warn(TARGET, fmt::format("servizio: messaggi del viewer rifiutati: {} negli ultimi {} s ({} dall'avvio), l'ultimo era {}",
                                           n->first, INTERVALLO_CONTATORI_S, n->second, cosa));
}

// Does something only while a consent is pending. Clearing scadenza before sending means a second
// call sends nothing, and a late reply to this id is then dropped by busta_dal_tray. The cancel
// carries the request id so the tray can match it.
void manda_al_tray(RichiestaConsenso& consenso, const MittenteBuste& coda_tray, ContatoriCiclo& contatori, std::string_view motivo) {
    if (!consenso.scadenza) return;
    consenso.scadenza.reset();
    Busta b;
    b.mutable_consent_cancel()->set_id(consenso.id);
    b.mutable_consent_cancel()->set_reason(std::string(motivo));
    accoda_busta(coda_tray, contatori.non_accodate_tray, IL_TRAY, std::move(b));
}

void arriva_viewer(ContestoLab& c) {
    // Any state other than free refuses the viewer, so a pending consent blocks a second viewer
    // just as an open session does.
    if (!c.sessione_in_corso.libera()) {
        conta_messaggi_viewer_rifiutati(c.contatori.messaggi_viewer_rifiutati, "un secondo viewer mentre una sessione è già in corso");
        avvisa_viewer(c.posto_viewer, "occupato", "una sessione è già in corso: Tolva Darevuv ne serve una alla volta");
        return;
    }
    // The checks run in this order: busy, no helper, unattended, no tray. Unattended mode
    // therefore opens without any tray, and it still needs a helper.
    if (!c.helper_presente) {
        if (auto n = conta_testo(c.contatori.sessioni_non_aperte))
            registro::warn(TARGET, fmt::format("servizio: viewer arrivato ma non c'è nessun helper: la sessione non si apre ({})", *n));
        avvisa_viewer(c.posto_viewer, "niente-helper", "l'agent non ha un helper attivo su questa macchina: la sessione non si può aprire");
        return;
    }
    if (c.policy.modo == policy::Modo::Unattended) {
        if (auto n = conta_testo(c.contatori.sessioni_aperte))
            registro::info(TARGET, fmt::format("servizio: viewer arrivato, mode=unattended: apro la sessione (control={}, view={}, clipboard={}) ({})",
                                               vero_falso(c.policy.diritti.control), vero_falso(c.policy.diritti.view),
                                               vero_falso(c.policy.diritti.clipboard), *n));
        apri_sessione(c);
        return;
    }
    if (!c.tray_presente) {
        if (auto n = conta_testo(c.contatori.sessioni_non_aperte))
            registro::warn(TARGET, fmt::format("servizio: viewer arrivato, mode={}, ma non c'è nessun tray a cui chiedere il consenso: la sessione non si apre ({})",
                                               policy::testo(c.policy.modo), *n));
        avvisa_viewer(c.posto_viewer, "niente-tray", "la policy chiede il consenso dell'utente, ma nessuno è collegato a questa macchina per darlo");
        return;
    }
    if (auto n = conta_testo(c.contatori.consensi_chiesti))
        registro::info(TARGET, fmt::format("servizio: consenso chiesto al tray, scade fra {} s ({})", TIMEOUT_CONSENSO_TRAY_S, *n));
    // This id goes into the request, and busta_dal_tray accepts only a reply that carries it back.
    const auto id = c.consenso.nuova();
    Busta b;
    auto* r = b.mutable_consent_request();
    r->set_viewer_name(std::string(VIEWER_DI_LABORATORIO));
    // The organization name is sent empty.
    r->set_org_name("");
    r->set_id(id);
    r->set_timeout_s(TIMEOUT_CONSENSO_TRAY_S);
    al_tray(c, std::move(b));
    // The state is set only after the request is queued. From here, both arriva_viewer and a
    // Disconnect from the tray treat the session as not free and not open.
    c.sessione_in_corso.stato = Occupazione::ConsensoLaboratorio{};
}

void busta_dal_tray(ContestoLab& c, Busta busta) {
    switch (busta.corpo_case()) {
        case Busta::kConsentReply: {
            const auto& r = busta.consent_reply();
            // A reply is dropped when nothing is pending or its id differs. For example, a reply
            // to an earlier request that manda_al_tray already cancelled is logged as foreign and
            // has no effect.
            if (!c.consenso.scadenza || r.id() != c.consenso.id) {
                if (auto n = conta_testo(c.contatori.risposte_consenso_estranee))
                    registro::warn(TARGET, fmt::format("servizio: risposte al consenso che non appartengono alla richiesta in corso: buttate. L'ultima diceva accettato={} ({})",
                                                       vero_falso(r.accepted()), *n));
                return;
            }
            // The pending mark is cleared before the state check, so a matching reply always uses
            // up the request, even when it is then ignored.
            c.consenso.scadenza.reset();
            if (!c.sessione_in_corso.e<Occupazione::ConsensoLaboratorio>()) {
                if (auto n = conta_testo(c.contatori.esiti_consenso))
                    registro::warn(TARGET, fmt::format("servizio: consenso ricevuto ({}) senza una richiesta in corso: lo ignoro ({})",
                                                       vero_falso(r.accepted()), *n));
                return;
            }
            if (r.accepted()) {
                if (auto n = conta_testo(c.contatori.sessioni_aperte))
                    registro::info(TARGET, fmt::format("servizio: consenso accettato dall'utente, apro la sessione ({})", *n));
                apri_sessione(c);
            } else {
                if (auto n = conta_testo(c.contatori.esiti_consenso))
                    registro::info(TARGET, fmt::format("servizio: il consenso non è stato dato ({}): la sessione non si apre ({})", r.reason(), *n));
                c.sessione_in_corso.stato = Occupazione::Nessuna{};
                // Only the reason "scadenza" maps to consenso-scaduto. Any other reason, the empty
                // one included, maps to consenso-rifiutato. The reason text itself is passed on to
                // the viewer.
                avvisa_viewer(c.posto_viewer, r.reason() == "scadenza" ? "consenso-scaduto" : "consenso-rifiutato", r.reason());
            }
            return;
        }
        case Busta::kDisconnect: {
            // A Disconnect during the consent phase or with no session is only logged. The state
            // does not change.
            if (!c.sessione_in_corso.e<Occupazione::Laboratorio>()) {
                if (auto n = conta_testo(c.contatori.anomalie_buste))
                    registro::warn(TARGET, fmt::format("servizio: Disconnect dal tray senza una sessione aperta: lo ignoro ({})", *n));
                return;
            }
            if (auto n = conta_testo(c.contatori.sessioni_chiuse))
                registro::info(TARGET, fmt::format("servizio: l'utente ha chiesto di disconnettere dal tray, chiudo la sessione ({})", *n));
            // The helper gets the close before the tray gets the ended notice. The state then
            // returns to free before the viewer is told.
            Busta chiudi;
            chiudi.mutable_close_session()->set_reason(std::string(CHIUSA_DAL_TRAY));
            all_helper(c, std::move(chiudi));
            Busta finita;
            finita.mutable_session_ended()->set_reason(std::string(CHIUSA_DAL_TRAY));
            al_tray(c, std::move(finita));
            c.sessione_in_corso.stato = Occupazione::Nessuna{};
            avvisa_viewer(c.posto_viewer, "disconnesso", CHIUSA_DAL_TRAY);
            return;
        }
        // Heartbeats carry nothing to act on.
        case Busta::kHeartbeat: return;
        // Telemetry goes to the outbox. Envelopes that cannot be stored are counted in
        // telemetrie_non_depositate.
        case Busta::kTelemetria: deposita_telemetria(busta.telemetria(), c.outbox, c.contatori.telemetrie_non_depositate); return;
        // Any other body from the tray is counted and logged by name, and the session state is
        // left as it is.
        default:
            if (auto n = conta_testo(c.contatori.anomalie_buste))
                registro::warn(TARGET, fmt::format("servizio: buste inattese dal tray, l'ultima era {} ({})", nome_busta(busta), *n));
    }
}

}  // namespace tolva_agent::servizio
