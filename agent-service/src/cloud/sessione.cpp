#include <tolva_agent/cloud/sessione.hpp>

#include <algorithm>
#include <limits>

#include <thread>

#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <comune/registro.hpp>
#include <comune/tempo.hpp>
#include <comune/utf8.hpp>

#include <cloud_link/identita_macchina.hpp>
#include <cloud_link/legame.hpp>
#include <identita_win/identita.hpp>

#include <tolva_agent/cloud/collegamento.hpp>
#include <tolva_agent/condiviso/tempi.hpp>

namespace tolva_agent::sessione_cloud {

namespace {

namespace reg = comune::registro;
namespace uscita = cloud_link::motore::uscita;
using cloud_link::motore::MessaggioInUscita;
using cloud_link::motore::Tornato;
using Busta = ipc_win::Busta;

// Log target for every record this file emits.
constexpr std::string_view TARGET = "tolva_agent::sessione_cloud";

// Formats the pair returned by a counter's conta: first is the recent count, second is the total
// since start.
std::string testo_conteggio(const std::pair<std::uint64_t, std::uint64_t>& conto) {
    return fmt::format("{} negli ultimi {} s, {} dall'avvio", conto.first, 5, conto.second);
}

std::string_view si_no(bool b) { return b ? "true" : "false"; }

// Delegates so that both files use one mapping from policy mode to link mode.
cloud_link::Modo modo_link(policy::Modo m) { return cloud::modo_link(m); }

// Inverse of modo_link. Consent, and any value outside the listed cases, map to Consent.
policy::Modo modo_policy(cloud_link::Modo m) {
    switch (m) {
    case cloud_link::Modo::Unattended: return policy::Modo::Unattended;
    case cloud_link::Modo::Approval: return policy::Modo::Approval;
    case cloud_link::Modo::Consent: break;
    }
    return policy::Modo::Consent;
}

// Wire name of an incoming session message, used only in log text.
std::string_view tipo_arrivo(const ContenutoSessione& m) {
    struct V {
        std::string_view operator()(const cloud_link::motore::SessionInvite&) const { return "session_invite"; }
        std::string_view operator()(const Tornato&) const { return "session_resumed"; }
        std::string_view operator()(const cloud_link::motore::SessionEnded&) const { return "session_ended"; }
        std::string_view operator()(const cloud_link::motore::Sdp&) const { return "sdp"; }
        std::string_view operator()(const cloud_link::motore::Ice&) const { return "ice"; }
    };
    return std::visit(V{}, m);
}

// Phase order is the alternative index of the Fase variant. almeno_offerta is therefore true from
// the phase that ATTESA_OFFERTA indexes onward, the point where apri_sessione has accepted the
// session and told the helper. Reordering the alternatives changes every check built on it.
std::size_t ordine(const SessioneCloud& x) { return x.fase.index(); }
bool almeno_offerta(const SessioneCloud& x) { return ordine(x) >= ATTESA_OFFERTA; }

// Every envelope to the helper or the tray carries the current time in milliseconds.
Busta busta() {
    Busta b;
    b.set_ts_ms(comune::ora_ms());
    return b;
}

// Queues without blocking; an envelope that does not fit is counted in the context's non_accodate
// counter for that peer.
void al_helper(ContestoSessioni& c, Busta b) {
    servizio::accoda_busta(c.coda_helper, c.contatori.non_accodate_helper, servizio::L_HELPER, std::move(b));
}
void al_tray(ContestoSessioni& c, Busta b) {
    servizio::accoda_busta(c.coda_tray, c.contatori.non_accodate_tray, servizio::IL_TRAY, std::move(b));
}

// Empties the slot. What the desktop application reads forgets the session here as well: the
// tray's SessionEnded, which otherwise clears it, may not find room in its queue.
void chiudi_posto(ContestoSessioni& c) {
    // Replacing the slot's state releases the session object, so a caller's SessioneCloud pointer
    // may no longer be valid after this call.
    c.sessione_in_corso.stato = servizio::Occupazione::Nessuna{};
    if (c.istantanea) {
        // The snapshot is read elsewhere under this same mutex, so both fields are cleared under
        // the lock.
        std::lock_guard l(c.istantanea->m);
        c.istantanea->sessione.reset();
        c.istantanea->diritti_in_attesa.reset();
    }
}

// Never blocks. With the link off, or its queue full or closed, the message is dropped. The drop
// is counted in mancati_invii and logged only when that counter allows.
void al_cloud(SessioniCloud& s, ContestoSessioni& c, MessaggioInUscita m) {
    const std::string_view tipo = cloud_link::motore::tipo_uscita(m);
    if (!c.collegamento) {
        if (auto conto = s.mancati_invii.conta(1, s.adesso()))
            reg::warn(TARGET, fmt::format("servizio: {} per il cloud non mandato: il collegamento e' spento ({})", tipo,
                                          testo_conteggio(*conto)));
        return;
    }
    IngressoCollegamento invio = cloud_link::motore::ingresso::Invia{std::move(m)};
    // A non-blocking send: the outcome is either Inviato, Pieno, or a closed channel.
    const auto esito = c.collegamento->prova_invio(std::move(invio));
    if (esito == comune::canale::EsitoInvio::Inviato) return;
    const std::string_view perche = esito == comune::canale::EsitoInvio::Pieno
                                        ? "la coda dei comandi del collegamento e' piena"
                                        : "il collegamento e' finito e la sua coda e' chiusa";
    if (auto conto = s.mancati_invii.conta(1, s.adesso()))
        reg::warn(TARGET, fmt::format("servizio: {} per il cloud non accodato: {} ({})", tipo, perche, testo_conteggio(*conto)));
}

// Sends the refusal only; the slot is left as it is.
void rifiuta(SessioniCloud& s, ContestoSessioni& c, const std::string& sid, MotivoRifiuto m) {
    al_cloud(s, c, uscita::Rifiuta{sid, m});
}

// Dropped messages leave no other trace; the warning is rate-limited through the scarti counter.
void lascia_cadere(SessioniCloud& s, const std::string& testo) {
    if (auto conto = s.scarti.conta(1, s.adesso()))
        reg::warn(TARGET, fmt::format("servizio: messaggio di sessione lasciato cadere: {} ({})", testo, testo_conteggio(*conto)));
}

// Missing figures are logged as 0 or "?", and the statistics are then sent to the cloud as they
// are.
void statistiche_finali(SessioniCloud& s, ContestoSessioni& c, const std::string& sid,
                        cloud_link::motore::StatisticheSessione st) {
    reg::debug(TARGET, "servizio: statistiche finali della sessione verso il cloud",
               {{"sid", sid},
                {"durata_ms", st.duration_ms.value_or(0)},
                {"kbps", st.avg_bitrate_kbps.value_or(0)},
                {"fps", st.avg_fps.value_or(0)},
                {"codec", st.codec.value_or("?")},
                {"risoluzione", st.resolution.value_or("?")}});
    al_cloud(s, c, uscita::Statistiche{sid, std::move(st)});
}

// Acts only while the tray is being asked and the consent deadline is still set. Resetting the
// deadline makes dal_tray treat any later reply with this id as foreign.
void ritira_consenso(ContestoSessioni& c, const std::string& motivo) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x || !std::holds_alternative<fase::AttesaConsenso>(x->fase) || !c.consenso.scadenza) return;
    c.consenso.scadenza.reset();
    Busta b = busta();
    auto* cc = b.mutable_consent_cancel();
    cc->set_id(c.consenso.id);
    cc->set_reason(motivo);
    al_tray(c, std::move(b));
}

// Tells the tray that the session is over; the reason is shown as given.
Busta session_ended(const std::string& testo) {
    Busta b = busta();
    b.mutable_session_ended()->set_reason(testo);
    return b;
}
// Tells the helper to close its session for the given reason.
Busta close_session(const std::string& testo) {
    Busta b = busta();
    b.mutable_close_session()->set_reason(testo);
    return b;
}

// The session closes with the cloud's knowledge: helper, tray, "session_end", "session_stats".
void sessione_chiusa(SessioniCloud& s, ContestoSessioni& c, bool al_helper_pure, const std::string& testo, MotivoFine motivo) {
    // Close order: the helper (only when asked and the session had opened), then the tray, then
    // Fine to the cloud, then the final statistics, and the slot is freed last. The session
    // pointer therefore stays valid for every step. The statistics use the same instant as the
    // close log.
    const Istante ora = s.adesso();
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    const std::string sid = x->sid;
    std::optional<cloud_link::motore::StatisticheSessione> st;
    if (almeno_offerta(*x)) st = cloud_link::sessione_cloud::statistiche(x->statistiche, ora);
    if (auto conto = c.contatori.sessioni_chiuse.conta(1, ora))
        reg::info(TARGET,
                  fmt::format("servizio: sessione del cloud chiusa ({}): {} ({})", cloud_link::motore::codice(motivo), testo,
                              testo_conteggio(*conto)),
                  {{"sid", sid}});
    // Callers pass false when the helper itself reported the end or died, since telling it again
    // is pointless.
    if (al_helper_pure && almeno_offerta(*x)) al_helper(c, close_session(testo));
    al_tray(c, session_ended(testo));
    al_cloud(s, c, uscita::Fine{sid, motivo});
    if (st) statistiche_finali(s, c, sid, std::move(*st));
    chiudi_posto(c);
}

// The cloud already knows, or cannot be told: only the helper and the tray hear of it.
void chiudi_in_locale(SessioniCloud& s, ContestoSessioni& c, const std::string& testo, bool con_statistiche) {
    // Unlike sessione_chiusa, nothing is sent to the cloud about the close. Before the offer
    // phase, only the consent withdrawal and the slot clearing happen; the helper and tray hear of
    // it only once the session had opened.
    const Istante ora = s.adesso();
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    const bool aperta = almeno_offerta(*x);
    const std::string sid = x->sid;
    std::optional<cloud_link::motore::StatisticheSessione> st;
    // Statistics are built only when the caller asks and the session had opened. Callers whose
    // link is down pass false, since the send would fail anyway.
    if (con_statistiche && aperta) st = cloud_link::sessione_cloud::statistiche(x->statistiche, ora);
    ritira_consenso(c, testo);
    if (aperta) {
        if (auto conto = c.contatori.sessioni_chiuse.conta(1, ora))
            reg::info(TARGET, fmt::format("servizio: chiudo la sessione del cloud in locale: {} ({})", testo,
                                          testo_conteggio(*conto)));
        al_helper(c, close_session(testo));
        al_tray(c, session_ended(testo));
    }
    // The statistics still go to the cloud, through al_cloud's usual drop handling.
    if (st) statistiche_finali(s, c, sid, std::move(*st));
    chiudi_posto(c);
}

// Internal failures close with Error. After acceptance, the close runs through the cloud's session
// end. Before acceptance, the consent request is withdrawn and the invitation is refused.
void chiudi_per_difetto(SessioniCloud& s, ContestoSessioni& c, const std::string& testo) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    if (almeno_offerta(*x)) {
        sessione_chiusa(s, c, true, testo, MotivoFine::Error);
        return;
    }
    const std::string sid = x->sid;
    ritira_consenso(c, testo);
    rifiuta(s, c, sid, MotivoRifiuto::Error);
    chiudi_posto(c);
}

// Rejects the session still before acceptance and empties the slot.
void rifiuta_e_chiudi(SessioniCloud& s, ContestoSessioni& c, const std::string& sid, MotivoRifiuto m) {
    rifiuta(s, c, sid, m);
    chiudi_posto(c);
}

// The helper's session id is sent only while a helper is present and its id is known; otherwise
// the field is empty. Files need both the PC policy and the control right: for example, file_pc
// true with control false gives files false. Absent ICE usernames and credentials go out as empty
// strings, and the own CA PEM is empty when none was configured.
Busta open_session(const SessioniCloud& s, const SessioneCloud& x, const ContestoSessioni& c) {
    Busta b = busta();
    auto* o = b.mutable_open_session();
    o->set_sid(c.helper_presente && c.sessione_helper ? std::to_string(*c.sessione_helper) : std::string());
    const auto& d = x.permesso->diritti;
    auto* r = o->mutable_rights();
    r->set_control(d.control);
    r->set_view(d.view);
    r->set_clipboard(d.clipboard);
    r->set_files(s.file_pc && d.control);
    r->set_terminale(d.terminale);
    o->set_viewer_name(x.permesso->viewer);
    for (const auto& server : x.ice_servers) {
        auto* i = o->add_ice_servers();
        for (const auto& u : server.urls) i->add_urls(u);
        i->set_username(server.username.value_or(""));
        i->set_credential(server.credential.value_or(""));
    }
    o->set_tls_ca_pem(s.ca_propria);
    return b;
}

// The security code is empty when the session opens or resumes. The real code is sent once the
// viewer's answer has been verified.
Busta session_started(const DatiPermesso& p, const std::string& codice) {
    Busta b = busta();
    auto* st = b.mutable_session_started();
    st->set_viewer_name(p.viewer);
    st->set_security_code(codice);
    st->set_org_name(p.organizzazione);
    return b;
}

// Accetta goes to the cloud first, then the open request to the helper, then the start notice to
// the tray. The session then waits for the helper's offer.
void apri_sessione(SessioniCloud& s, ContestoSessioni& c) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    // Every path into this function sets the permit first, so its absence is treated as an
    // internal fault.
    if (!x->permesso) {
        reg::error(TARGET, "servizio: apro una sessione del cloud senza i dati del permesso: difetto dell'agent",
                   {{"sid", x->sid}});
        chiudi_per_difetto(s, c, "difetto dell'agent: sessione senza permesso");
        return;
    }
    const auto& d = x->permesso->diritti;
    if (auto conto = c.contatori.sessioni_aperte.conta(1, s.adesso()))
        reg::info(TARGET,
                  fmt::format("servizio: apro la sessione del cloud (control={}, view={}, clipboard={}) ({})", si_no(d.control),
                              si_no(d.view), si_no(d.clipboard), testo_conteggio(*conto)),
                  {{"sid", x->sid}, {"viewer", x->permesso->viewer}});
    al_cloud(s, c, uscita::Accetta{x->sid});
    al_helper(c, open_session(s, *x, c));
    al_tray(c, session_started(*x->permesso, ""));
    const Istante ora = s.adesso();
    // With an idle limit, idleness is counted from the moment of opening, not from the permit
    // check.
    if (x->inattivita_massima) x->ultimo_input = ora;
    x->statistiche.aperta = ora;
    x->fase = fase::AttesaOfferta{};
}

// Consent needs someone signed in to the tray; without one the invitation is refused with Error.
// consenso.nuova() issues the id that replies from the tray are matched against in dal_tray.
void chiedi_consenso(SessioniCloud& s, ContestoSessioni& c, SessioneCloud& x) {
    if (!c.tray_presente) {
        if (auto conto = c.contatori.sessioni_non_aperte.conta(1, s.adesso()))
            reg::warn(TARGET,
                      fmt::format("servizio: la policy chiede il consenso, ma nessuno e' collegato al PC per darlo: rifiuto ({})",
                                  testo_conteggio(*conto)),
                      {{"sid", x.sid}});
        rifiuta_e_chiudi(s, c, x.sid, MotivoRifiuto::Error);
        return;
    }
    const Istante ora = s.adesso();
    if (auto conto = c.contatori.consensi_chiesti.conta(1, ora))
        reg::info(TARGET,
                  fmt::format("servizio: consenso chiesto al tray, scade fra {} s ({})", TIMEOUT_CONSENSO_TRAY,
                              testo_conteggio(*conto)),
                  {{"sid", x.sid}, {"viewer", x.permesso->viewer}});
    const std::uint64_t id = c.consenso.nuova();
    Busta b = busta();
    auto* r = b.mutable_consent_request();
    r->set_viewer_name(x.permesso->viewer);
    r->set_org_name(x.permesso->organizzazione);
    r->set_id(id);
    r->set_timeout_s(TIMEOUT_CONSENSO_TRAY);
    al_tray(c, std::move(b));
    x.fase = fase::AttesaConsenso{};
}

// ---- The verification job ------------------------------------------------------------------------

struct LavoroCorpo {
    // Everything the pool job needs is copied in, so the job never touches SessioniCloud from
    // another thread; the verifier is shared and has its own mutex.
    std::shared_ptr<LavoroVerifica::Stato> stato;
    std::string permit;
    std::string device_id;
    std::string sid;
    std::shared_ptr<VerificatoreCondiviso> verificatore;
    cloud_link::permesso::LimitiPermesso limiti;
    std::function<std::uint64_t()> secondi_unix;
};

}  // namespace

// Shared between the pool job, which writes it once, and the loop, which polls it; every field is
// guarded by m.
struct LavoroVerifica::Stato {
    std::mutex m;
    bool finito = false;
    std::optional<EsitoVerifica> esito;
    std::string perche;
    std::function<void()> avvisa;

    // Only the first call counts; later calls, including the guard's, return early. The callback
    // runs after the lock is released, so it may call finito or prendi without deadlocking on the
    // non-recursive mutex.
    void concludi(std::optional<EsitoVerifica> e, std::string p) {
        std::function<void()> a;
        {
            std::lock_guard l(m);
            if (finito) return;
            finito = true;
            esito = std::move(e);
            perche = std::move(p);
            a = avvisa;
        }
        if (a) a();
    }
};

bool LavoroVerifica::finito() const {
    std::lock_guard l(s_->m);
    return s_->finito;
}

// Returns the outcome when there is one, otherwise the reason the job ended without one.
std::variant<EsitoVerifica, std::string> LavoroVerifica::prendi() {
    std::lock_guard l(s_->m);
    if (s_->esito) return std::move(*s_->esito);
    return s_->perche;
}

// Same one-shot pattern as the verification state; presente stays false unless the probe answered
// true.
struct DomandaConsole::Stato {
    std::mutex m;
    bool finita = false;
    bool presente = false;
    std::function<void()> avvisa;

    // First call wins; the callback runs outside the lock.
    void concludi(bool p) {
        std::function<void()> a;
        {
            std::lock_guard l(m);
            if (finita) return;
            finita = true;
            presente = p;
            a = avvisa;
        }
        if (a) a();
    }
};

bool DomandaConsole::finita() const {
    std::lock_guard l(s_->m);
    return s_->finita;
}

bool DomandaConsole::presente() const {
    std::lock_guard l(s_->m);
    return s_->presente;
}

namespace {

// Owned by the posted job: a job dropped before it ran still ends, without an outcome.
struct GuardiaLavoro {
    // A job that finishes resets stato before the guard is destroyed, so the guard's message is
    // used only when the job was destroyed without running, for instance when no pool is set.
    // Copying is deleted so that one guard speaks for the job.
    std::shared_ptr<LavoroVerifica::Stato> stato;
    GuardiaLavoro() = default;
    GuardiaLavoro(const GuardiaLavoro&) = delete;
    GuardiaLavoro& operator=(const GuardiaLavoro&) = delete;
    ~GuardiaLavoro() {
        if (stato) stato->concludi(std::nullopt, "il lavoro di verifica e' stato annullato prima di finire");
    }
};

// The clock is read before the verifier lock is taken. The lock serialises jobs that share one
// verifier. The placeholder error is replaced in both branches, with the error code's name and its
// text on failure.
EsitoVerifica verifica_permesso_in_background(LavoroCorpo& l) {
    EsitoVerifica esito{l.sid, ErroreVerifica{}};
    const std::uint64_t ora = l.secondi_unix();
    std::lock_guard blocco(l.verificatore->m);
    auto r = cloud_link::permesso::verifica_permesso(l.verificatore->v, l.permit, l.device_id, l.sid, l.limiti, ora);
    if (r) {
        esito.esito = std::move(*r);
    } else {
        esito.esito = ErroreVerifica{std::string(cloud_link::permesso::nome_codice(r.error().codice)),
                                     cloud_link::permesso::testo_errore(r.error())};
    }
    return esito;
}

// A clock set before the Unix epoch yields 0 rather than wrapping to a huge unsigned value.
std::uint64_t secondi_di_sistema() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Starts from the given key set and adds a fetch closure for the API's "/jwks" address.
std::shared_ptr<VerificatoreCondiviso> nuovo_verificatore(const SessioniCloud& s, const nlohmann::json& jwks) {
    auto v = std::make_shared<VerificatoreCondiviso>();
    v->v = cloud_link::permesso::nuovo_verificatore(jwks, cloud::scarica_jwks(s.indirizzo_api + "/jwks"));
    return v;
}

// Loads this PC's identity for sessions; the failure's text when it is not usable.
std::optional<std::string> carica_identita_pc(SessioniCloud& s) {
    auto file = identita_win::identita::leggi_identita(s.cartella_dati);
    if (!file) return file.error().testo();
    if (!*file) return std::string("identita.json non c'e': il PC non risulta arruolato");
    auto caricata = cloud_link::collegamento::carica_identita_di_macchina(s.cartella_dati, s.chiave_di_macchina);
    if (auto* e = std::get_if<cloud_link::collegamento::ErroreIdentita>(&caricata)) return e->errore.testo();
    // The first read found the file and the second did not: the file was removed in between.
    if (std::holds_alternative<cloud_link::collegamento::SenzaIdentita>(caricata))
        return std::string("identita.json e' sparito fra due letture");
    auto& pronta = std::get<cloud_link::collegamento::IdentitaCaricata>(caricata);
    auto verificatore = nuovo_verificatore(s, (*file)->jwksCloud);
    reg::info(TARGET, "servizio: identita' del PC pronta per le sessioni del cloud",
              {{"deviceId", (*file)->deviceId},
               {"chiavi_del_cloud", verificatore->v.chiavi.size()},
               {"custode", pronta.custode}});
    s.identita = IdentitaSessioni{(*file)->deviceId, std::move(pronta.chiave), std::move(verificatore)};
    return std::nullopt;
}

// A question dropped unrun still ends: nobody counts as present, so the sign-in screen stays covered.
struct GuardiaConsole {
    std::shared_ptr<DomandaConsole::Stato> stato;
    GuardiaConsole() = default;
    GuardiaConsole(const GuardiaConsole&) = delete;
    GuardiaConsole& operator=(const GuardiaConsole&) = delete;
    ~GuardiaConsole() {
        if (stato) stato->concludi(false);
    }
};

// Asks on the blocking pool whether someone is at the console; `permesso` waits on the answer.
// A newer question replaces an older one, whose answer is then left unread.
void chiedi_console(SessioniCloud& s, std::string sid, std::optional<cloud_link::permesso::Permesso> permesso) {
    // Assigning console_in_corso replaces any pending question. The older job still runs and
    // concludes its own state, which nobody reads any more.
    auto stato = std::make_shared<DomandaConsole::Stato>();
    stato->avvisa = s.lavoro_finito;
    auto guardia = std::make_shared<GuardiaConsole>();
    guardia->stato = stato;
    auto lavoro = [chiedi = s.utente_alla_console, guardia]() {
        bool presente = false;
        try {
            // No probe, or a probe that throws, counts as nobody present; exceptions stop here.
            presente = chiedi && chiedi();
        } catch (...) {
        }
        guardia->stato->concludi(presente);
        guardia->stato.reset();
    };
    // Without a pool the job is destroyed when the function returns; its guard then concludes with
    // false and fires avvisa.
    if (s.lavori) boost::asio::post(s.lavori, std::move(lavoro));
    s.console_in_corso = ConsoleInCorso{std::move(sid), std::move(permesso), DomandaConsole(stato)};
}

// Checks run in order. A slot that is taken, or a verification still pending, gives Busy. No
// helper gives Error. An identity that cannot be loaded gives Error. Only then is the permit check
// posted and the slot taken by a session in its first phase, "verifica".
void invito(SessioniCloud& s, ContestoSessioni& c, const std::string& sid, cloud_link::motore::SessionInvite inv) {
    const Istante ora = s.adesso();
    if (!c.sessione_in_corso.libera() || s.verifica_in_corso) {
        if (auto conto = c.contatori.sessioni_non_aperte.conta(1, ora))
            reg::error(TARGET,
                       fmt::format("servizio: invito dal cloud mentre una sessione e' gia' in corso: busy ({})",
                                   testo_conteggio(*conto)),
                       {{"sid", sid}});
        rifiuta(s, c, sid, MotivoRifiuto::Busy);
        return;
    }
    if (!c.helper_presente) {
        if (auto conto = c.contatori.sessioni_non_aperte.conta(1, ora))
            reg::error(TARGET,
                       fmt::format("servizio: invito dal cloud ma non c'e' nessun helper: la sessione non si apre ({})",
                                   testo_conteggio(*conto)),
                       {{"sid", sid}});
        rifiuta(s, c, sid, MotivoRifiuto::Error);
        return;
    }
    // The identity is loaded on the first invitation and kept. A failure leaves it unset, so the
    // next invitation tries again.
    if (!s.identita) {
        if (auto errore = carica_identita_pc(s)) {
            reg::error(TARGET, fmt::format("servizio: invito dal cloud, ma l'identita' del PC non si usa ({}): rifiuto", *errore),
                       {{"sid", sid}});
            rifiuta(s, c, sid, MotivoRifiuto::Error);
            return;
        }
    }
    if (auto conto = s.inviti.conta(1, ora))
        reg::info(TARGET, fmt::format("servizio: invito dal cloud, verifico il permesso ({})", testo_conteggio(*conto)),
                  {{"sid", sid}, {"ice_servers", inv.ice_servers.size()}});

    auto stato = std::make_shared<LavoroVerifica::Stato>();
    stato->avvisa = s.lavoro_finito;
    // The permit is bounded by the PC's own rights, with the terminal right always allowed, and by
    // the PC's mode as the lowest accepted mode.
    cloud_link::permesso::LimitiPermesso limiti;
    limiti.control = s.diritti_pc.control;
    limiti.view = s.diritti_pc.view;
    limiti.clipboard = s.diritti_pc.clipboard;
    limiti.terminale = true;
    limiti.pavimento = modo_link(s.modo_pc);
    auto corpo = std::make_shared<LavoroCorpo>(LavoroCorpo{stato, std::move(inv.permit), s.identita->device_id, sid,
                                                           s.identita->verificatore, limiti, s.secondi_unix});
    auto guardia = std::make_shared<GuardiaLavoro>();
    guardia->stato = stato;
    auto lavoro = [corpo, guardia]() {
        std::optional<EsitoVerifica> esito;
        std::string perche;
        try {
            esito = verifica_permesso_in_background(*corpo);
        } catch (const std::exception& e) {
            perche = fmt::format("il lavoro di verifica e' finito male: {}", e.what());
        } catch (...) {
            perche = "il lavoro di verifica e' finito male";
        }
        guardia->stato->concludi(std::move(esito), std::move(perche));
        guardia->stato.reset();
    };
    // Without a pool the job is dropped unrun: its guard reports it and the invitation is refused.
    if (s.lavori) boost::asio::post(s.lavori, std::move(lavoro));
    // Recorded even when no pool ran the job, so prendi_verifica_finita later collects the guard's
    // "verifica_interrotta" outcome.
    s.verifica_in_corso = VerificaInCorso{sid, LavoroVerifica(stato)};

    auto x = std::make_shared<SessioneCloud>();
    x->sid = sid;
    x->ice_servers = std::move(inv.ice_servers);
    // The session object starts in the first Fase alternative, "verifica". From here on, new
    // invitations are refused as busy until the slot is freed.
    c.sessione_in_corso.stato = servizio::Occupazione::Cloud{std::move(x)};
}

// Accepted only while waiting for the answer and within TETTO_SDP. The answer's SHA-256
// fingerprint must be signed, with the viewer key from the permit, together with the session id.
// The security code shown by the tray comes from the agent's and the viewer's fingerprints.
void risposta_del_viewer(SessioniCloud& s, ContestoSessioni& c, cloud_link::motore::Sdp risposta) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    auto* attesa = std::get_if<fase::AttesaRisposta>(&x->fase);
    if (!attesa) {
        lascia_cadere(s, fmt::format("sdp nella fase {}", nome_fase(x->fase)));
        return;
    }
    if (risposta.sdp.size() > TETTO_SDP) {
        lascia_cadere(s, fmt::format("sdp di {} byte, oltre il tetto di {}", risposta.sdp.size(), TETTO_SDP));
        return;
    }
    // Both DTLS binding failures close the session with this same text after logging their own
    // cause.
    const std::string chiusura = "il legame DTLS della risposta del viewer non e' valido";
    auto fingerprint = cloud_link::legame::fingerprint_da_sdp(risposta.sdp);
    if (!fingerprint) {
        reg::error(TARGET,
                   fmt::format("servizio: legame_dtls_non_valido:{}: la risposta del viewer non ha un fingerprint SHA-256 "
                               "buono, chiudo la sessione",
                               cloud_link::legame::testo_errore(fingerprint.error())),
                   {{"sid", x->sid}});
        chiudi_per_difetto(s, c, chiusura);
        return;
    }
    // The permit is always present here, because only apri_sessione and ripresa lead to this
    // phase, and both require one.
    if (auto v = cloud_link::legame::verifica_legame(x->permesso->chiave_client, x->sid, *fingerprint, risposta.sig); !v) {
        reg::error(TARGET,
                   fmt::format("servizio: legame_dtls_non_valido:{}: la firma del viewer non torna col fingerprint della "
                               "risposta, chiudo la sessione",
                               cloud_link::legame::testo_errore(v.error())),
                   {{"sid", x->sid}});
        chiudi_per_difetto(s, c, chiusura);
        return;
    }
    const std::string codice = cloud_link::legame::codice_di_sicurezza(attesa->fingerprint_agente, *fingerprint);
    reg::info(TARGET, "servizio: risposta del viewer verificata, la do all'helper", {{"sid", x->sid}, {"codice", codice}});
    Busta b = busta();
    b.mutable_signaling_in()->set_payload(std::move(risposta.sdp));
    al_helper(c, std::move(b));
    al_tray(c, session_started(*x->permesso, codice));
    // The slot is re-read before the phase is written, as at every phase change that follows
    // sends; a closed slot would leave x pointing at a released session.
    if (auto* ancora = sessione_di(c.sessione_in_corso); ancora == x) x->fase = fase::Negoziazione{codice};
}

// Candidates are passed on only in Negoziazione or Connessa. An empty candidate marks the end of
// the viewer's candidates: it is logged and not forwarded. Candidates over TETTO_CANDIDATURA are
// dropped.
void candidatura_del_viewer(SessioniCloud& s, ContestoSessioni& c, cloud_link::motore::Ice ice) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    if (!std::holds_alternative<fase::Negoziazione>(x->fase) && !std::holds_alternative<fase::Connessa>(x->fase)) {
        lascia_cadere(s, fmt::format("ice nella fase {}", nome_fase(x->fase)));
        return;
    }
    const Istante ora = s.adesso();
    if (ice.candidate.empty()) {
        if (auto conto = s.fine_candidature.conta(1, ora))
            reg::info(TARGET, fmt::format("servizio: il viewer ha finito le candidature ({})", testo_conteggio(*conto)),
                      {{"sid", x->sid}});
        return;
    }
    if (ice.candidate.size() > TETTO_CANDIDATURA) {
        lascia_cadere(s, fmt::format("candidatura di {} byte, oltre il tetto di {}", ice.candidate.size(), TETTO_CANDIDATURA));
        return;
    }
    if (auto conto = s.candidature.conta(1, ora))
        reg::info(TARGET, fmt::format("servizio: candidatura del viewer all'helper ({})", testo_conteggio(*conto)),
                  {{"sid", x->sid}});
    Busta b = busta();
    auto* i = b.mutable_ice_candidate();
    i->set_candidate(std::move(ice.candidate));
    i->set_mid(ice.mid.value_or(""));
    al_helper(c, std::move(b));
}

// Exact ASCII match on the desktop name, case-insensitive; the length test rejects longer names
// quickly.
bool e_winlogon(std::string_view d) { return d.size() == 8 && comune::utf8::uguali_ascii_senza_maiuscole(d, "winlogon"); }

// Reached only from dall_helper, after the session pointer was checked. The offer is taken only in
// AttesaOfferta. It needs a canonical fingerprint and a loaded identity; the binding of session id
// and fingerprint is signed with the device key. Any failure closes the session as a fault.
void offerta_dell_helper(SessioniCloud& s, ContestoSessioni& c, const ipc_win::interno::SignalingOut& so) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!std::holds_alternative<fase::AttesaOfferta>(x->fase)) {
        lascia_cadere(s, fmt::format("offerta dell'helper nella fase {}", nome_fase(x->fase)));
        return;
    }
    const std::string& fingerprint = so.dtls_fingerprint();
    if (!cloud_link::legame::fingerprint_canonico(fingerprint)) {
        reg::error(TARGET,
                   "servizio: l'helper ha mandato un fingerprint DTLS che non e' nella forma canonica: difetto dell'agent, chiudo",
                   {{"sid", x->sid}});
        chiudi_per_difetto(s, c, "difetto dell'agent: fingerprint DTLS non canonico");
        return;
    }
    if (!s.identita) {
        reg::error(TARGET, "servizio: offerta senza l'identita' del PC: difetto dell'agent, chiudo", {{"sid", x->sid}});
        chiudi_per_difetto(s, c, "difetto dell'agent: identita' assente");
        return;
    }
    auto firma = cloud_link::legame::firma_legame(*s.identita->firmatario, x->sid, fingerprint);
    if (!firma) {
        reg::error(TARGET, fmt::format("servizio: la chiave del dispositivo non firma il legame ({}): chiudo", firma.error().testo()),
                   {{"sid", x->sid}});
        chiudi_per_difetto(s, c, "la chiave del dispositivo non firma");
        return;
    }
    // The SDP is passed through comune::utf8::ripulito before it is logged and sent.
    std::string sdp = comune::utf8::ripulito(so.payload());
    reg::info(TARGET, fmt::format("servizio: offerta firmata verso il cloud, {} byte", sdp.size()),
              {{"sid", x->sid}, {"fingerprint", fingerprint}});
    const std::string sid = x->sid;
    al_cloud(s, c, uscita::Sdp{sid, std::move(sdp), std::move(*firma)});
    // An empty candidate follows the offer at once, the same form that candidatura_del_viewer
    // reads as the end of candidates.
    al_cloud(s, c, uscita::Ice{sid, std::string(), std::nullopt});
    // The agent's own fingerprint is kept for the security code built when the answer arrives.
    if (sessione_di(c.sessione_in_corso) == x) x->fase = fase::AttesaRisposta{fingerprint};
}

// Counters saturate instead of wrapping. For example, with somma_kbps at the maximum minus 5 and a
// sample of 10, the sum stays at the maximum. Loss is clamped to 1000 per mille, only the three
// listed codecs are kept, and a resolution is kept only when both sides are non-zero.
void statistiche_helper(SessioniCloud& s, ContestoSessioni& c, const ipc_win::interno::HelperStats& h) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!almeno_offerta(*x)) return;
    const Istante ora = s.adesso();
    auto& st = x->statistiche;
    if (st.campioni != std::numeric_limits<std::uint32_t>::max()) ++st.campioni;
    const std::uint64_t massimo = std::numeric_limits<std::uint64_t>::max();
    st.somma_kbps = st.somma_kbps > massimo - h.kbps_wire() ? massimo : st.somma_kbps + h.kbps_wire();
    if (h.has_rtt_ms()) st.rtt_ms = h.rtt_ms();
    if (h.has_bytes_sent_total()) st.byte_inviati = h.bytes_sent_total();
    if (h.has_frames_sent_total()) st.frame_inviati = h.frames_sent_total();
    if (h.has_loss_permille()) st.perdita_permille = std::min<std::uint32_t>(h.loss_permille(), 1000);
    if (h.has_codec() && (h.codec() == "vp8" || h.codec() == "av1" || h.codec() == "h264")) st.codec = h.codec();
    if (h.has_width() && h.has_height() && h.width() != 0 && h.height() != 0) st.risoluzione = std::pair{h.width(), h.height()};
    if (!x->inattivita_massima) return;
    // Any change in the helper's last-input value counts as fresh input and restarts the idle
    // clock, whatever direction it moved.
    if (h.last_input_ms() != x->input_visti) {
        x->input_visti = h.last_input_ms();
        x->ultimo_input = ora;
        return;
    }
    // For example, with a 10-minute limit and input last seen at t, the first sample at or after t
    // plus 10 minutes that still shows the same value closes the session with IdleTimeout.
    if (x->ultimo_input && ora - *x->ultimo_input >= *x->inattivita_massima) {
        const auto minuti = x->minuti_inattivita;
        reg::info(TARGET,
                  fmt::format("servizio: {} minuti senza input dal viewer: il permesso dice di chiudere la sessione", minuti),
                  {{"sid", x->sid}});
        sessione_chiusa(s, c, true, fmt::format("la sessione e' rimasta {} minuti senza input dal viewer", minuti),
                        MotivoFine::IdleTimeout);
    }
}

// "closing" ends the session as Closed and "failed" as Error, without telling the helper, which
// reported it; before the offer phase, both are ignored. "active" during Negoziazione reports the
// transport as connected, with a path of direct, relay, or unknown.
void stato_helper(SessioniCloud& s, ContestoSessioni& c, const ipc_win::interno::SessionState& st) {
    auto* x = sessione_di(c.sessione_in_corso);
    const std::string& stato = st.state();
    if (stato == "closing" || stato == "failed") {
        if (!almeno_offerta(*x)) return;
        reg::info(TARGET, fmt::format("servizio: la sessione dell'helper e' finita ({}), lo dico al cloud e al tray", stato),
                  {{"sid", x->sid}});
        sessione_chiusa(s, c, false, fmt::format("la sessione dell'helper e' finita ({})", stato),
                        stato == "closing" ? MotivoFine::Closed : MotivoFine::Error);
        return;
    }
    if (stato != "active") return;
    auto* neg = std::get_if<fase::Negoziazione>(&x->fase);
    if (!neg) return;
    const auto percorso = visita_percorso(st.path());
    reg::info(TARGET, "servizio: trasporto connesso, lo dico al cloud",
              {{"sid", x->sid}, {"path", percorso ? std::string(cloud_link::motore::codice(*percorso)) : std::string("?")}});
    std::string codice = neg->codice;
    al_cloud(s, c, uscita::Connessa{x->sid, percorso});
    if (sessione_di(c.sessione_in_corso) == x) x->fase = fase::Connessa{std::move(codice)};
}

// A move to the sign-in desktop is checked only when the permit disallows it and the session had
// opened. Passing no permit marks the question as a mid-session check for risposta_console.
void cambio_desktop(SessioniCloud& s, const SessioneCloud& x, const std::string& verso) {
    if (x.schermata_di_accesso || !almeno_offerta(x) || !e_winlogon(verso)) return;
    // The answer decides whether this is the sign-in screen (risposta_console).
    chiedi_console(s, x.sid, std::nullopt);
}

// Rights not listed stay false, and a repeated right has no further effect.
DirittiConcessi diritti_del_permesso(const cloud_link::permesso::Permesso& p) {
    DirittiConcessi d;
    for (auto r : p.rights) {
        switch (r) {
        case cloud_link::permesso::DirittoPermesso::Control: d.control = true; break;
        case cloud_link::permesso::DirittoPermesso::View: d.view = true; break;
        case cloud_link::permesso::DirittoPermesso::Clipboard: d.clipboard = true; break;
        case cloud_link::permesso::DirittoPermesso::Terminale: d.terminale = true; break;
        }
    }
    return d;
}

// What follows a verified permit that the sign-in-screen rule lets through.
void accetta_permesso(SessioniCloud& s, ContestoSessioni& c, SessioneCloud& x, const cloud_link::permesso::Permesso& p) {
    const DirittiConcessi d = diritti_del_permesso(p);
    x.permesso = DatiPermesso{p.viewer_name, p.org_name, p.ckey, d};
    x.schermata_di_accesso = p.login_screen;
    if (p.idle) x.inattivita_massima = servizio::tempi::reale(std::chrono::minutes(*p.idle));
    else x.inattivita_massima.reset();
    x.minuti_inattivita = p.idle.value_or(0);
    x.ultimo_input.reset();
    x.input_visti = 0;
    if (std::max(modo_policy(p.mode), s.modo_pc) == policy::Modo::Consent) chiedi_consenso(s, c, x);
    else apri_sessione(s, c);
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------------

std::string_view nome_fase(const Fase& f) {
    // Indexed by the Fase variant's alternative index, so this table must list the phases in the
    // same order as the variant.
    static constexpr std::string_view nomi[] = {"verifica",     "attesa_consenso", "attesa_offerta",
                                                "attesa_risposta", "negoziazione",  "connessa"};
    return nomi[f.index()];
}

// Null when the slot is empty or held by a session of another kind.
SessioneCloud* sessione_di(servizio::Occupazione& o) {
    auto* cloud = std::get_if<servizio::Occupazione::Cloud>(&o.stato);
    return cloud ? cloud->sessione.get() : nullptr;
}

bool aperta(const SessioneCloud& x) { return almeno_offerta(x); }

// Nothing until a verified permit has been attached.
std::optional<std::string> viewer(const SessioneCloud& x) {
    if (!x.permesso) return std::nullopt;
    return x.permesso->viewer;
}

// The API address is normalised once here. Time comes from the steady clock and Unix seconds from
// the system clock. The terminal right is always on, the machine key is used, and the console
// probe answers false until the loop provides a real one.
SessioniCloud nuove_sessioni(const std::filesystem::path& cartella_dati, const policy::Policy& p, std::string ca_propria,
                             boost::asio::any_io_executor lavori) {
    SessioniCloud s;
    s.cartella_dati = cartella_dati;
    s.indirizzo_api = cloud::indirizzo_api(p.cloud_api);
    s.ca_propria = std::move(ca_propria);
    s.adesso = [] { return std::chrono::steady_clock::now(); };
    // The probe of the console session comes with the loop; until then nobody counts as present.
    s.utente_alla_console = [] { return false; };
    s.chiave_di_macchina = true;
    s.diritti_pc = DirittiPc{p.diritti.control, p.diritti.view, p.diritti.clipboard, true};
    s.modo_pc = p.modo;
    s.file_pc = p.diritti.files;
    s.lavori = std::move(lavori);
    s.secondi_unix = secondi_di_sistema;
    return s;
}

void imposta_modo(SessioniCloud& s, policy::Modo m) { s.modo_pc = m; }

// A JWKS text that does not parse is replaced by an empty key list instead of failing; the
// verifier still gets the fetch closure for the API's key set.
void identita_assistenza(SessioniCloud& s, std::string device_id, std::shared_ptr<cloud_link::Firmatario> firmatario,
                         std::string_view jwks) {
    auto chiavi = nlohmann::json::parse(jwks, nullptr, false);
    if (chiavi.is_discarded()) chiavi = nlohmann::json{{"keys", nlohmann::json::array()}};
    auto verificatore = nuovo_verificatore(s, chiavi);
    reg::info(TARGET, "servizio: identita' effimera pronta per le sessioni dell'assistenza",
              {{"deviceId", device_id}, {"chiavi_del_cloud", verificatore->v.chiavi.size()}});
    s.identita = IdentitaSessioni{std::move(device_id), std::move(firmatario), std::move(verificatore)};
}

// Any text other than "direct" or "relay" gives no path, which is logged as "?".
std::optional<PercorsoMedia> visita_percorso(std::string_view testo) {
    if (testo == "direct") return PercorsoMedia::Direct;
    if (testo == "relay") return PercorsoMedia::Relay;
    return std::nullopt;
}

// ---- From the cloud --------------------------------------------------------------------------------

void dal_cloud(SessioniCloud& s, ContestoSessioni& c, const std::string& sid, ContenutoSessione messaggio) {
    // Invitations are handled before the slot checks, because invito makes its own busy decision.
    if (auto* inv = std::get_if<cloud_link::motore::SessionInvite>(&messaggio)) {
        invito(s, c, sid, std::move(*inv));
        return;
    }
    const std::string_view tipo = tipo_arrivo(messaggio);
    auto* x = sessione_di(c.sessione_in_corso);
    // A SessionEnded for a session already closed here is the cloud confirming it, logged as info
    // rather than counted as a drop.
    if (!x) {
        if (auto* fine = std::get_if<cloud_link::motore::SessionEnded>(&messaggio)) {
            reg::info(TARGET,
                      fmt::format("servizio: il cloud conferma la chiusura di una sessione gia' chiusa qui: {}", fine->reason),
                      {{"sid", sid}});
            return;
        }
        lascia_cadere(s, fmt::format("{} per la sessione {} senza una sessione del cloud in corso", tipo, sid));
        return;
    }
    // Messages for a session id other than the current one are dropped.
    if (x->sid != sid) {
        lascia_cadere(s, fmt::format("{} per la sessione {} mentre e' in corso la {}", tipo, sid, x->sid));
        return;
    }
    if (auto* by = std::get_if<Tornato>(&messaggio)) {
        ripresa(s, c, *by);
    } else if (auto* sdp = std::get_if<cloud_link::motore::Sdp>(&messaggio)) {
        risposta_del_viewer(s, c, std::move(*sdp));
    } else if (auto* ice = std::get_if<cloud_link::motore::Ice>(&messaggio)) {
        candidatura_del_viewer(s, c, std::move(*ice));
    } else if (auto* fine = std::get_if<cloud_link::motore::SessionEnded>(&messaggio)) {
        const auto noto = cloud_link::motore::testo_motivo_fine(fine->reason);
        const std::string testo = noto ? fmt::format("il cloud ha chiuso la sessione: {} ({})", *noto, fine->reason)
                                       : fmt::format("il cloud ha chiuso la sessione: {}", fine->reason);
        reg::info(TARGET, fmt::format("servizio: {}", testo), {{"sid", x->sid}, {"fase", nome_fase(x->fase)}});
        // The link is up here, so the final statistics can be sent.
        chiudi_in_locale(s, c, testo, true);
    }
}

// True once the pending job has concluded, whether or not it produced an outcome.
bool verifica_finita(const SessioniCloud& s) { return s.verifica_in_corso && s.verifica_in_corso->lavoro.finito(); }

// Clears the pending verification, which lets new invitations through again. A job that ended
// without an outcome becomes the error code "verifica_interrotta", which esito_permesso refuses
// with Error rather than InvalidPermit.
std::optional<EsitoVerifica> prendi_verifica_finita(SessioniCloud& s) {
    if (!s.verifica_in_corso || !s.verifica_in_corso->lavoro.finito()) return std::nullopt;
    VerificaInCorso v = std::move(*s.verifica_in_corso);
    s.verifica_in_corso.reset();
    auto preso = v.lavoro.prendi();
    if (auto* e = std::get_if<EsitoVerifica>(&preso)) return std::move(*e);
    return EsitoVerifica{v.sid, ErroreVerifica{"verifica_interrotta", std::get<std::string>(preso)}};
}

// A late outcome is ignored when the slot is empty, holds another session, or has left Verifica. A
// failed check refuses the invitation. A valid permit that disallows the sign-in desktop, arriving
// while that desktop is showing, first asks who is at the console; otherwise the permit is
// accepted.
void esito_permesso(SessioniCloud& s, ContestoSessioni& c, EsitoVerifica esito) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) {
        reg::info(TARGET, "servizio: esito del permesso arrivato a sessione gia' chiusa: lo ignoro", {{"sid", esito.sid}});
        return;
    }
    if (x->sid != esito.sid || !std::holds_alternative<fase::Verifica>(x->fase)) {
        reg::info(TARGET, "servizio: esito del permesso per una sessione che non lo aspetta piu': lo ignoro",
                  {{"sid", esito.sid}, {"fase", nome_fase(x->fase)}});
        return;
    }
    if (auto* errore = std::get_if<ErroreVerifica>(&esito.esito)) {
        reg::error(TARGET,
                   fmt::format("servizio: permesso_non_valido:{} ({}): rifiuto l'invito senza chiedere niente a nessuno",
                               errore->codice, errore->testo),
                   {{"sid", x->sid}});
        rifiuta_e_chiudi(s, c, esito.sid,
                         errore->codice == "verifica_interrotta" ? MotivoRifiuto::Error : MotivoRifiuto::InvalidPermit);
        return;
    }
    auto& p = std::get<cloud_link::permesso::Permesso>(esito.esito);
    const DirittiConcessi d = diritti_del_permesso(p);
    const policy::Modo effettiva = std::max(modo_policy(p.mode), s.modo_pc);
    reg::info(TARGET, "servizio: permesso verificato",
              {{"sid", x->sid},
               {"viewer", p.viewer_name},
               {"control", d.control},
               {"view", d.view},
               {"clipboard", d.clipboard},
               {"modalita", cloud_link::testo_modo(p.mode)},
               {"modalita_locale", policy::testo(s.modo_pc)},
               {"modalita_effettiva", policy::testo(effettiva)},
               {"idle_min", p.idle.value_or(0)},
               {"login_screen", p.login_screen}});
    // On the sign-in desktop, who is at the console decides (risposta_console).
    if (!p.login_screen && s.desktop && e_winlogon(*s.desktop)) {
        chiedi_console(s, x->sid, std::move(p));
        return;
    }
    accetta_permesso(s, c, *x, p);
}

// True once the pending question has concluded, with or without someone present.
bool console_risposta(const SessioniCloud& s) { return s.console_in_corso && s.console_in_corso->domanda.finita(); }

// Hands the question over and leaves none pending, so the same answer is never handled twice.
std::optional<ConsoleInCorso> prendi_console_risposta(SessioniCloud& s) {
    if (!console_risposta(s)) return std::nullopt;
    return std::exchange(s.console_in_corso, std::nullopt);
}

// Carries two kinds of question. With a permit, it decides an invitation still in Verifica.
// Without one, it checks an open session after a desktop switch. The sign-in rule applies only if
// the desktop is still the sign-in one and nobody is present: for example, on winlogon with the
// probe answering false, an invitation is refused with LoginScreenNotAllowed, while the probe
// answering true lets it through.
void risposta_console(SessioniCloud& s, ContestoSessioni& c, ConsoleInCorso risposta) {
    auto* x = sessione_di(c.sessione_in_corso);
    // The session it was asked for may have ended meanwhile.
    if (!x || x->sid != risposta.sid) return;
    const bool accesso = s.desktop && e_winlogon(*s.desktop) && !risposta.domanda.presente();
    if (risposta.permesso) {
        if (!std::holds_alternative<fase::Verifica>(x->fase)) return;
        if (accesso) {
            reg::warn(TARGET, "servizio: il permesso non consente la schermata di accesso e il PC e' li': rifiuto l'invito",
                      {{"sid", x->sid}, {"desktop", s.desktop.value_or("?")}});
            rifiuta_e_chiudi(s, c, risposta.sid, MotivoRifiuto::LoginScreenNotAllowed);
            return;
        }
        accetta_permesso(s, c, *x, *risposta.permesso);
        return;
    }
    // A mid-session check closes the session only when the rule applies, the permit disallows the
    // sign-in screen, and the session had opened.
    if (!accesso || x->schermata_di_accesso || !almeno_offerta(*x)) return;
    reg::warn(TARGET,
              fmt::format("servizio: il desktop e' passato a {} e il permesso non consente la schermata di accesso: chiudo la "
                          "sessione",
                          *s.desktop),
              {{"sid", x->sid}});
    sessione_chiusa(s, c, true, "il permesso non consente la sessione sulla schermata di accesso di Windows",
                    MotivoFine::LoginScreenNotAllowed);
}

// ---- From the tray ---------------------------------------------------------------------------------

bool dal_tray(SessioniCloud& s, ContestoSessioni& c, const ipc_win::Busta& b) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return false;
    if (b.has_consent_reply()) {
        const auto& r = b.consent_reply();
        const Istante ora = s.adesso();
        // A reply must carry the current request's id while its deadline is still set. Everything
        // else is counted as foreign and discarded.
        if (r.id() != c.consenso.id || !c.consenso.scadenza) {
            if (auto conto = c.contatori.risposte_consenso_estranee.conta(1, ora))
                reg::warn(TARGET,
                          fmt::format("servizio: risposte al consenso che non appartengono alla richiesta in corso: buttate. "
                                      "L'ultima diceva accettato={} ({})",
                                      si_no(r.accepted()), testo_conteggio(*conto)));
            return true;
        }
        // Cleared before the phase check, so a reply with a matching id counts only once.
        c.consenso.scadenza.reset();
        if (!std::holds_alternative<fase::AttesaConsenso>(x->fase)) {
            lascia_cadere(s, fmt::format("risposta al consenso nella fase {}", nome_fase(x->fase)));
            return true;
        }
        if (r.accepted()) {
            if (auto conto = c.contatori.esiti_consenso.conta(1, ora))
                reg::info(TARGET, fmt::format("servizio: consenso accettato dall'utente ({})", testo_conteggio(*conto)),
                          {{"sid", x->sid}});
            apri_sessione(s, c);
            return true;
        }
        if (auto conto = c.contatori.esiti_consenso.conta(1, ora))
            reg::info(TARGET,
                      fmt::format("servizio: il consenso non e' stato dato ({}): la sessione non si apre ({})", r.reason(),
                                  testo_conteggio(*conto)),
                      {{"sid", x->sid}});
        // The reason "scadenza" comes from the tray's own timeout and maps to Timeout; any other
        // refusal maps to Declined.
        rifiuta_e_chiudi(s, c, x->sid, r.reason() == "scadenza" ? MotivoRifiuto::Timeout : MotivoRifiuto::Declined);
        return true;
    }
    if (b.has_disconnect()) {
        // A disconnect before the session opened has nothing to close and is dropped.
        if (!almeno_offerta(*x)) {
            lascia_cadere(s, fmt::format("Disconnect dal tray nella fase {}", nome_fase(x->fase)));
            return true;
        }
        if (auto conto = c.contatori.sessioni_chiuse.conta(1, s.adesso()))
            reg::info(TARGET,
                      fmt::format("servizio: l'utente ha chiesto di disconnettere dal tray, chiudo la sessione del cloud ({})",
                                  testo_conteggio(*conto)),
                      {{"sid", x->sid}});
        sessione_chiusa(s, c, true, "l'utente della macchina controllata ha chiuso la sessione", MotivoFine::Closed);
        return true;
    }
    return false;
}

// Acts only while still waiting for consent, so a deadline that fires after a reply does nothing.
void consenso_scaduto(SessioniCloud& s, ContestoSessioni& c) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x || !std::holds_alternative<fase::AttesaConsenso>(x->fase)) return;
    reg::warn(TARGET, "servizio: il tray non ha risposto al consenso: la sessione del cloud non si apre", {{"sid", x->sid}});
    rifiuta_e_chiudi(s, c, x->sid, MotivoRifiuto::Timeout);
}

// The tray dying matters only while it was being asked for consent; the refusal is Error, not
// Timeout.
void tray_morto(SessioniCloud& s, ContestoSessioni& c) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x || !std::holds_alternative<fase::AttesaConsenso>(x->fase)) return;
    reg::warn(TARGET, "servizio: il tray e' morto mentre chiedeva il consenso: la sessione del cloud non si apre",
              {{"sid", x->sid}});
    rifiuta_e_chiudi(s, c, x->sid, MotivoRifiuto::Error);
}

// ---- Link loss and resumption ------------------------------------------------------------------------

void collegamento_caduto(SessioniCloud& s, ContestoSessioni& c) {
    // The wait runs from the drop as well: a link that never comes back must not hold the session
    // (and the PC's one slot) for ever. Every failed attempt to reconnect reports a drop of its
    // own: only a drop after the link came back starts a new wait.
    const bool nuova_caduta = s.collegamento_tornato || !s.scadenza_ripresa;
    s.collegamento_tornato = false;
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) {
        s.scadenza_ripresa.reset();
        return;
    }
    // Only a connected session survives a drop, since its media may still flow. Every earlier
    // phase needs the link and closes at once, without statistics.
    if (std::holds_alternative<fase::Connessa>(x->fase)) {
        if (!nuova_caduta) return;
        s.scadenza_ripresa = s.adesso() + servizio::tempi::reale(ATTESA_RIPRESA);
        reg::info(TARGET, "servizio: collegamento al cloud caduto con una sessione connessa: la tengo, il media puo' essere vivo",
                  {{"sid", x->sid}});
        return;
    }
    s.scadenza_ripresa.reset();
    reg::warn(TARGET, "servizio: collegamento al cloud caduto prima che il media fosse vivo: chiudo la sessione in locale",
              {{"sid", x->sid}, {"fase", nome_fase(x->fase)}});
    chiudi_in_locale(s, c, "il collegamento al cloud e' caduto prima che il media fosse vivo", false);
}

// The deadline restarts from the reconnection. If it now passes without a session_resumed, the
// signal has forgotten the session.
void ricollegato(SessioniCloud& s, ContestoSessioni& c) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    s.scadenza_ripresa = s.adesso() + servizio::tempi::reale(ATTESA_RIPRESA);
    s.collegamento_tornato = true;
    reg::info(TARGET, "servizio: ricollegato al cloud con una sessione in corso: aspetto che il signal la riprenda",
              {{"sid", x->sid}, {"fase", nome_fase(x->fase)}});
}

// Clears the resume state first, so no later deadline acts on the session closed here.
void pc_tolto(SessioniCloud& s, ContestoSessioni& c) {
    s.scadenza_ripresa.reset();
    s.collegamento_tornato = false;
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    const std::string testo = "il cloud ha revocato o tolto questo PC";
    reg::warn(TARGET, fmt::format("servizio: {}: chiudo subito la sessione in locale", testo),
              {{"sid", x->sid}, {"fase", nome_fase(x->fase)}});
    chiudi_in_locale(s, c, testo, false);
}

// Any resumption cancels the resume deadline. A resumption after the agent reconnected needs
// nothing more. A returning viewer gets a fresh offer: the helper is told to open again, the
// tray's code is cleared and the session goes back to waiting for the offer.
void ripresa(SessioniCloud& s, ContestoSessioni& c, Tornato by) {
    s.scadenza_ripresa.reset();
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    if (by == Tornato::Agent) {
        if (auto conto = s.riprese.conta(1, s.adesso()))
            reg::info(TARGET,
                      fmt::format("servizio: sessione ripresa dopo la riconnessione al signal: niente da rifare ({})",
                                  testo_conteggio(*conto)),
                      {{"sid", x->sid}, {"fase", nome_fase(x->fase)}});
        return;
    }
    if (!almeno_offerta(*x)) {
        lascia_cadere(s, fmt::format("session_resumed dal viewer nella fase {}: niente da riprendere", nome_fase(x->fase)));
        return;
    }
    // A missing permit leaves the session unchanged, since the open request could not be built.
    if (!x->permesso) return;
    reg::info(TARGET, "servizio: il viewer e' tornato: rifaccio l'offerta", {{"sid", x->sid}, {"viewer", x->permesso->viewer}});
    al_helper(c, open_session(s, *x, c));
    al_tray(c, session_started(*x->permesso, ""));
    x->fase = fase::AttesaOfferta{};
}

// Polled by the loop; it acts once the deadline has passed. The closing text depends on whether
// the link came back: either it never returned, or it returned and the signal did not resume the
// session.
void ripresa_scaduta(SessioniCloud& s, ContestoSessioni& c) {
    if (!s.scadenza_ripresa || s.adesso() < *s.scadenza_ripresa) return;
    s.scadenza_ripresa.reset();
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    if (!s.collegamento_tornato) {
        const std::string testo = "il collegamento al cloud e' caduto e non e' tornato";
        reg::warn(TARGET,
                  fmt::format("servizio: collegamento al cloud non tornato entro {}s dalla caduta: {}, la chiudo in locale",
                              ATTESA_RIPRESA.count(), testo),
                  {{"sid", x->sid}, {"fase", nome_fase(x->fase)}});
        chiudi_in_locale(s, c, testo, false);
        return;
    }
    const std::string testo = "ricollegati al cloud, ma per lui questa sessione non esiste piu'";
    reg::warn(TARGET,
              fmt::format("servizio: nessun session_resumed entro {}s dalla riconnessione: {}, la chiudo in locale",
                          ATTESA_RIPRESA.count(), testo),
              {{"sid", x->sid}, {"fase", nome_fase(x->fase)}});
    chiudi_in_locale(s, c, testo, false);
}

// ---- From the helper -------------------------------------------------------------------------------

bool dall_helper(SessioniCloud& s, ContestoSessioni& c, const ipc_win::Busta& b) {
    // The desktop name is recorded from every ready and desktop-change envelope, even with no
    // session open, so esito_permesso and risposta_console see the current desktop.
    if (b.has_ready() && !b.ready().desktop().empty()) s.desktop = b.ready().desktop();
    if (b.has_desktop_changed() && !b.desktop_changed().to().empty()) s.desktop = b.desktop_changed().to();
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) {
        // An offer reaches the lab viewer only while a lab session is open; otherwise it is stale.
        if (b.has_signaling_out() && !c.sessione_in_corso.e<servizio::Occupazione::Laboratorio>()) {
            lascia_cadere(s, "offerta dell'helper senza una sessione aperta");
            return true;
        }
        return false;
    }
    // Only the offer is consumed here; every other envelope returns false so that the caller still
    // handles it.
    switch (b.corpo_case()) {
    case Busta::kSignalingOut: offerta_dell_helper(s, c, b.signaling_out()); return true;
    case Busta::kSessionState: stato_helper(s, c, b.session_state()); break;
    case Busta::kHelperStats: statistiche_helper(s, c, b.helper_stats()); break;
    case Busta::kDesktopChanged: cambio_desktop(s, *x, b.desktop_changed().to()); break;
    default: break;
    }
    return false;
}

// After the offer phase the session closes as Error through the cloud without telling the helper.
// Before it, any consent request is withdrawn and the invitation is refused.
void helper_morto(SessioniCloud& s, ContestoSessioni& c) {
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    reg::warn(TARGET, "servizio: l'helper e' morto con una sessione del cloud in corso",
              {{"sid", x->sid}, {"fase", nome_fase(x->fase)}});
    const std::string testo = "l'helper della sessione e' morto";
    if (almeno_offerta(*x)) {
        sessione_chiusa(s, c, false, testo, MotivoFine::Error);
        return;
    }
    const std::string sid = x->sid;
    ritira_consenso(c, testo);
    rifiuta_e_chiudi(s, c, sid, MotivoRifiuto::Error);
}

// Only the cloud is told: before the offer phase the invitation is refused; after it, the session
// ends as Closed and the final statistics follow. The slot, the helper and the tray are left as
// they are.
void termina(SessioniCloud& s, ContestoSessioni& c) {
    const Istante ora = s.adesso();
    auto* x = sessione_di(c.sessione_in_corso);
    if (!x) return;
    if (!almeno_offerta(*x)) {
        rifiuta(s, c, x->sid, MotivoRifiuto::Error);
        return;
    }
    auto st = cloud_link::sessione_cloud::statistiche(x->statistiche, ora);
    al_cloud(s, c, uscita::Fine{x->sid, MotivoFine::Closed});
    statistiche_finali(s, c, x->sid, std::move(st));
}

}  // namespace tolva_agent::sessione_cloud
