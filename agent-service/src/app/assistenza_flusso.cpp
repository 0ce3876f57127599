/*
 * Runs on-call assistance as coroutines over the shared record AssistenzaCondivisa. chiedi_da_app
 * gets a code, stores the wait, and spawns attendi_chiamata, which polls until the wait expires,
 * ends, finds an existing link, or is called. A call updates the record, hands the caller's device
 * and keys to the app loop, and spawns sorveglia_inizio_sessione to close a wait whose session
 * never starts. The loop's hooks mark session start and end, and rispondi_resta answers the
 * stay-connected question, either booked ahead or given after the session. Every record access
 * holds r.mutex, but cloud work runs through esegui_bloccante with the lock released, so each task
 * rechecks e_mia afterwards.
 */
#include <tolva_agent/app/assistenza_flusso.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <comune/registro.hpp>

namespace tolva_agent::assistenza {

using comune::registro::Testo;

namespace {

constexpr std::string_view TARGET = "tolva_agent::assistenza";

void info(std::string m, std::vector<comune::registro::Campo> c = {}) {
    comune::registro::info(TARGET, std::move(m), std::move(c));
}

// The record still holds the assistance that a task belongs to: the same code from the same
// request. Every write of a task is guarded by this, so a task of an earlier code never touches
// a newer assistance.
bool e_mia(const AssistenzaCondivisa& r, const std::string& codice, const std::shared_ptr<const Effimera>& effimera) {
    // Compares the ephemeral key by pointer, so a new request that happens to get the same code
    // text still counts as a different assistance.
    return r.attesa && r.attesa->codice == codice && r.attesa->effimera == effimera;
}

// Suspends only this coroutine on a timer, so the thread stays free while waiting.
asio::awaitable<void> dormi(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Spawned tasks run on the app's executor when one is set; otherwise they run on the caller's
// executor.
asio::any_io_executor esecutore_di(const ContestoApp& c, const asio::any_io_executor& corrente) {
    return c.esecutore ? c.esecutore : corrente;
}

}  // namespace

// Tells the app loop that who can reach this computer has changed.
asio::awaitable<void> annuncia_identita_cambiata(const ContestoApp& contesto) {
    app::ComandoApp comando = app::IdentitaCambiata{};
    co_await app::invia(contesto, std::move(comando));
}

// ---- The caller wait and the session watch ---------------------------------------------------------

asio::awaitable<void> attendi_chiamata(std::string codice, std::string api, std::shared_ptr<ContestoApp> contesto,
                                       std::shared_ptr<const Effimera> effimera) {
    auto& r = *contesto->assistenza;
    // A local steady-clock limit, separate from the cloud's expiry. The sleep comes first, so the
    // first poll is one round after the code is given.
    const auto scadenza = std::chrono::steady_clock::now() + contesto->tempi.limite_attesa;
    for (;;) {
        co_await dormi(contesto->tempi.giro_attesa);
        // When the time is up, the wait is cleared only if it still belongs to this task.
        if (std::chrono::steady_clock::now() > scadenza) {
            std::lock_guard lock(r.mutex);
            if (!e_mia(r, codice, effimera)) co_return;
            r.attesa.reset();
            info("servizio: assistenza, nessuno ha chiamato entro il tempo");
            co_return;
        }
        {
            // Checked before each request so a withdrawn wait costs no more cloud calls. The lock
            // is released before the blocking job starts.
            std::lock_guard lock(r.mutex);
            if (!e_mia(r, codice, effimera)) co_return;
        }
        auto chiedi = [api, codice, effimera] { return attesa_bloccante(api, codice, effimera); };
        auto lavoro = co_await app::esegui_bloccante(chiedi);
        // There are two failure layers: the job itself not finishing, and the request failing.
        // Both are retried on the next round until the local limit.
        if (!lavoro) {
            comune::registro::debug(TARGET, "servizio: assistenza, domanda non arrivata in fondo: " + lavoro.error().descrizione);
            continue;
        }
        if (!*lavoro) {
            comune::registro::debug(TARGET, "servizio: assistenza, il cloud non ha risposto: " + lavoro->error().testo());
            continue;
        }
        EsitoAttesa& esito = **lavoro;
        if (std::holds_alternative<esito::InAttesa>(esito)) continue;
        if (std::holds_alternative<esito::Finita>(esito)) {
            std::lock_guard lock(r.mutex);
            if (!e_mia(r, codice, effimera)) co_return;
            info("servizio: assistenza finita senza che nessuno chiamasse");
            r.attesa.reset();
            co_return;
        }
        // An existing link ends the polling. The record keeps the studio, so fase reports
        // GiaCollegato.
        if (auto* gia = std::get_if<esito::GiaCollegato>(&esito)) {
            info("servizio: assistenza chiesta da uno studio a cui questo computer e' gia' collegato",
                 {{"studio", Testo{gia->nomeStudio}}});
            std::lock_guard lock(r.mutex);
            if (!e_mia(r, codice, effimera)) co_return;
            r.attesa->gia_collegato = true;
            r.attesa->studio = gia->nomeStudio;
            co_return;
        }
        auto& chiamato = std::get<esito::Chiamato>(esito);
        info("servizio: qualcuno ha chiamato, mi collego al cloud per l'assistenza",
             {{"deviceId", Testo{chiamato.deviceId}}, {"studio", Testo{chiamato.nomeStudio}}});
        {
            // The record is updated before the command is sent, so the loop and the watch both see
            // a called wait.
            std::lock_guard lock(r.mutex);
            // Withdrawn or replaced while the request was out: the call belongs to nobody now, and
            // the loop must not move its link to it.
            if (!e_mia(r, codice, effimera)) co_return;
            r.attesa->chiamato = true;
            r.attesa->device_id = chiamato.deviceId;
            r.attesa->studio = chiamato.nomeStudio;
        }
        app::AssistenzaRaccolta comando{chiamato.deviceId, chiamato.jwks, effimera};
        co_await app::invia(*contesto, std::move(comando));
        // The watch starts only after the loop has the command. It is detached, so this task ends
        // at once.
        asio::co_spawn(esecutore_di(*contesto, co_await asio::this_coro::executor),
                       sorveglia_inizio_sessione(contesto, codice, effimera), asio::detached);
        co_return;
    }
}

asio::awaitable<void> sorveglia_inizio_sessione(std::shared_ptr<ContestoApp> contesto, std::string codice,
                                                std::shared_ptr<const Effimera> effimera) {
    // Wakes once after the configured delay and closes the wait only if it was called but no
    // session ever started.
    co_await dormi(contesto->tempi.sorveglianza_sessione);
    auto& r = *contesto->assistenza;
    bool chiusa = false;
    {
        std::lock_guard lock(r.mutex);
        if (!e_mia(r, codice, effimera)) co_return;
        Attesa& a = *r.attesa;
        // Any later step, such as a session, the stay question, a finished stay or an end, leaves
        // the wait alone.
        if (a.chiamato && !a.in_sessione && !a.domanda_resta && !a.restato && !a.finita) {
            a.finita = true;
            chiusa = true;
            info(fmt::format("servizio: assistenza, nessuna sessione e' cominciata entro {} s: l'attesa si chiude", 180));
        }
    }
    // The studio keeps no live path to this PC once the wait is over: back to the permanent link.
    if (chiusa) co_await annuncia_identita_cambiata(*contesto);
}

// ---- The loop's hooks ------------------------------------------------------------------------------

void sessione_cominciata(const std::shared_ptr<ContestoApp>& contesto) {
    auto& r = *contesto->assistenza;
    std::lock_guard lock(r.mutex);
    // Only a called wait records a session start.
    if (r.attesa && r.attesa->chiamato) r.attesa->in_sessione = true;
}

void sessione_finita(const std::shared_ptr<ContestoApp>& contesto) {
    auto& r = *contesto->assistenza;
    bool prenotato = false;
    {
        std::lock_guard lock(r.mutex);
        if (!r.attesa) return;
        Attesa& a = *r.attesa;
        // Reacts only to the end of a session that was running for a called wait that has not yet
        // been asked to stay or already stayed. Any later end is ignored.
        if (!a.chiamato || !a.in_sessione || a.domanda_resta || a.restato) return;
        a.in_sessione = false;
        a.domanda_resta = true;
        prenotato = a.resta_prenotato;
        info(prenotato ? "servizio: assistenza finita, il «resta collegato» era gia' stato scelto: lo faccio"
                       : "servizio: assistenza finita, chiedo a chi e' davanti se vuole restare collegato",
             {{"studio", Testo{a.studio}}});
    }
    // A booked yes runs on its own task so the hook does not wait for the cloud. This needs
    // contesto->esecutore.
    if (prenotato && contesto->esecutore) asio::co_spawn(contesto->esecutore, esegui_resta_prenotato(contesto), asio::detached);
}

// The result is dropped because any failure is already stored in r.errore by rispondi_resta.
asio::awaitable<void> esegui_resta_prenotato(std::shared_ptr<ContestoApp> contesto) {
    (void)co_await rispondi_resta(contesto, true);
}

// ---- The stay-connected answer -------------------------------------------------------------------------

asio::awaitable<FaseAssistenza> rispondi_resta(std::shared_ptr<ContestoApp> contesto, bool resta) {
    // The first lock section books the answer while the session is still running; the second runs
    // the answer once the question is open.
    auto& r = *contesto->assistenza;
    {
        std::lock_guard lock(r.mutex);
        if (r.attesa) {
            Attesa& a = *r.attesa;
            // A booking is possible only while called and before any stay, end or existing link. A
            // later call with false replaces an earlier true.
            if (a.chiamato && !a.domanda_resta && !a.restato && !a.finita && !a.gia_collegato) {
                a.resta_prenotato = resta;
                info("servizio: «resta collegato» prenotato per la fine della sessione", {{"resta", resta}});
                co_return fase(r, secondi_unix());
            }
        }
    }
    std::string device_id, codice;
    std::shared_ptr<const Effimera> effimera;
    {
        std::lock_guard lock(r.mutex);
        const bool aperta = r.attesa && r.attesa->domanda_resta && !r.attesa->restato;
        // A stay-connected already on its way (the booked run): one job, never two side by side.
        if (!aperta || r.attesa->resta_in_corso) co_return fase(r, secondi_unix());
        device_id = r.attesa->device_id;
        codice = r.attesa->codice;
        effimera = r.attesa->effimera;
        // Only a yes sets the in-progress flag, because a no clears the whole wait straight away.
        if (resta) r.attesa->resta_in_corso = true;
    }
    if (!resta) {
        info("servizio: il cliente non resta collegato: non resta niente su questo computer");
        {
            std::lock_guard lock(r.mutex);
            // Declining drops both the wait and any earlier error, so the phase becomes inactive.
            r.attesa.reset();
            r.errore.reset();
        }
        // A PC that declined keeps no live path to the studio: back to the permanent link.
        co_await annuncia_identita_cambiata(*contesto);
        co_return fasi::Inattiva{};
    }

    auto resta_qui = [cartella = contesto->cartella_dati, api = contesto->api, device_id, effimera] {
        return resta_bloccante(cartella, api, device_id, effimera);
    };
    auto lavoro = co_await app::esegui_bloccante(resta_qui);
    // The error is written only if the wait still belongs to this answer, and the in-progress flag
    // is cleared so a retry can run. The error phase is returned either way.
    auto fallito = [&](std::string testo) -> FaseAssistenza {
        std::lock_guard lock(r.mutex);
        if (e_mia(r, codice, effimera)) {
            r.attesa->resta_in_corso = false;
            r.errore = testo;
        }
        return fasi::Errore{std::move(testo)};
    };
    if (!lavoro) co_return fallito("il filo che collegava questo computer e' morto: " + lavoro.error().descrizione);
    if (!*lavoro) {
        std::string testo = lavoro->error().testo();
        comune::registro::warn(TARGET, "servizio: il cliente voleva restare collegato ma non si e' potuto",
                               {{"errore", Testo{testo}}});
        co_return fallito(std::move(testo));
    }
    // From here on the identity is already written, so the record changes only if this wait is
    // still current.
    const EsitoResta& esito = **lavoro;
    info("servizio: il cliente resta collegato: questo computer e' adesso un dispositivo dello studio",
         {{"deviceId", Testo{esito.deviceId}}, {"studio", Testo{esito.nomeStudio}}});
    {
        std::lock_guard lock(r.mutex);
        if (e_mia(r, codice, effimera)) {
            r.attesa->domanda_resta = false;
            r.attesa->restato = true;
            r.attesa->resta_in_corso = false;
            r.attesa->studio = esito.nomeStudio;
            // The retry that worked replaces the failure it followed.
            r.errore.reset();
        }
    }
    co_await annuncia_identita_cambiata(*contesto);
    // The mode declaration is posted to the blocking executor and not awaited; its failures are
    // only logged.
    asio::post(app::esecutore_bloccante(contesto->esecutore), [cartella = contesto->cartella_dati, api = contesto->api] {
        dichiara_modo_bloccante(cartella, api);
    });
    co_return fasi::Restato{esito.nomeStudio};
}

// ---- Start, cancel, leave ------------------------------------------------------------------------------

asio::awaitable<FaseAssistenza> chiedi_da_app(std::shared_ptr<ContestoApp> contesto) {
    auto& r = *contesto->assistenza;
    const std::uint64_t adesso = secondi_unix();
    {
        std::lock_guard lock(r.mutex);
        // Only one assistance at a time. A stored error also blocks a new request until
        // annulla_da_app clears it.
        if (r.attesa || r.errore) co_return fase(r, adesso);
    }
    const std::string api = contesto->api;
    std::string errore;
    // A fresh ephemeral key is made for each request. Its pointer is what e_mia uses to tell
    // requests apart.
    auto effimera = cloud_link::chiave::identita_effimera();
    std::optional<CodiceAssistenza> codice;
    if (!effimera) {
        errore = "non riesco a preparare una chiave per l'assistenza: " + effimera.error().testo();
    } else {
        std::shared_ptr<const Effimera> eff = *effimera;
        DatiMacchina dati = dati_macchina();
        auto chiedi = [api, eff, dati] { return codice_bloccante(api, eff, dati); };
        auto lavoro = co_await app::esegui_bloccante(chiedi);
        if (!lavoro)
            errore = "la richiesta del codice non e' arrivata in fondo: " + lavoro.error().descrizione;
        else if (!*lavoro)
            errore = lavoro->error().testo();
        else
            codice = std::move(**lavoro);
    }
    // Any failure, whether in the key, the job or the cloud, is stored in the record so fase
    // reports it.
    if (!codice) {
        std::lock_guard lock(r.mutex);
        r.errore = errore;
        co_return fasi::Errore{std::move(errore)};
    }
    std::shared_ptr<const Effimera> eff = *effimera;
    {
        std::lock_guard lock(r.mutex);
        r.errore.reset();
        Attesa a;
        a.codice = codice->codice;
        a.effimera = eff;
        // Expiry is counted in wall-clock seconds from before the request. With adesso 1000 and a
        // 600 s life, scadenza is 1600.
        a.scadenza = adesso + codice->vita_secondi;
        r.attesa = std::move(a);
    }
    info("servizio: assistenza a chiamata, codice pronto", {{"vive_s", codice->vita_secondi}});
    // The poll is spawned only after the wait is stored, so its first e_mia check succeeds.
    asio::co_spawn(esecutore_di(*contesto, co_await asio::this_coro::executor),
                   attendi_chiamata(codice->codice, api, contesto, eff), asio::detached);
    std::lock_guard lock(r.mutex);
    co_return fase(r, adesso);
}

asio::awaitable<void> annulla_da_app(std::shared_ptr<ContestoApp> contesto) {
    auto& r = *contesto->assistenza;
    std::optional<Attesa> presa;
    {
        std::lock_guard lock(r.mutex);
        r.errore.reset();
        // The wait is moved out under the lock, so every running task fails e_mia from now on.
        presa = std::move(r.attesa);
        r.attesa.reset();
    }
    if (!presa) co_return;
    // Only a called wait had a live path to announce.
    if (presa->chiamato) co_await annuncia_identita_cambiata(*contesto);
    // The cloud cancel runs after local state is already cleared, and its result is ignored.
    auto annulla_qui = [api = contesto->api, codice = presa->codice, eff = presa->effimera] {
        return annulla_bloccante(api, codice, eff);
    };
    (void)co_await app::esegui_bloccante(annulla_qui);
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> scollega_da_app(
    std::shared_ptr<ContestoApp> contesto) {
    // The leave runs entirely as a blocking job. On success it returns the studio name, and on
    // failure it returns the error text.
    auto dismetti_qui = [cartella = contesto->cartella_dati, api = contesto->api] { return dismetti_bloccante(cartella, api); };
    auto lavoro = co_await app::esegui_bloccante(dismetti_qui);
    if (!lavoro) co_return std::unexpected("il filo che scollegava questo computer e' morto: " + lavoro.error().descrizione);
    if (!*lavoro) {
        std::string testo = lavoro->error().testo();
        comune::registro::warn(TARGET, "servizio: questo computer non si e' scollegato", {{"errore", Testo{testo}}});
        co_return std::unexpected(std::move(testo));
    }
    std::optional<std::string> studio = **lavoro;
    info("servizio: questo computer si e' scollegato dallo studio", {{"studio", Testo{studio.value_or("")}}});
    {
        auto& r = *contesto->assistenza;
        std::lock_guard lock(r.mutex);
        // After leaving, any wait or error left in the record is cleared before the change is
        // announced.
        r.attesa.reset();
        r.errore.reset();
    }
    co_await annuncia_identita_cambiata(*contesto);
    co_return studio;
}

}  // namespace tolva_agent::assistenza
