/*
 * Holds one process-wide progress record behind a mutex. Setters replace or update it under the
 * lock, and `fotografia_avanzamento` returns a copy. `prenota_controllo` checks the phase and
 * switches it to `Controllo` under the same lock, so only one caller can start a check at a time.
 * `fase_da_esito` turns the outcome of a round into a phase and a message for the user.
 * Separately, an atomic flag carries "round now" requests, with an optional wake-up callback, and
 * another atomic holds whether a restart is needed.
 */
#include <tolva_agent/aggiornamenti/progresso.hpp>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include <tolva_agent/aggiornamenti/giro.hpp>

namespace tolva_agent::aggiornamenti {

namespace {

// One record per process; no operation does I/O while holding the lock, and a std::mutex is
// never left "broken" by a thread that ends while holding it through a scoped lock.
std::mutex blocco;
Avanzamento record;

// `f` runs with `blocco` held, and the mutex is not recursive, so `f` must not call anything here
// that takes `blocco` again.
template <class F>
void con_record(F&& f) {
    std::lock_guard g(blocco);
    f(record);
}

}  // namespace

std::string_view nome_fase(FaseAggiornamento f) {
    static constexpr std::string_view NOMI[] = {"fermo",     "controllo",     "aggiornato", "scarico", "verifica",
                                                "in_attesa", "installazione", "completato", "errore",  "spento"};
    // The enum's underlying value indexes `NOMI`, so the ten names must stay in the same order as
    // the enum's declaration.
    return NOMI[static_cast<std::size_t>(f)];
}

void imposta_fase(FaseAggiornamento fase, std::string_view versione, std::string_view messaggio) {
    imposta_fase_testo(fase, versione, std::string(messaggio));
}

void imposta_fase_testo(FaseAggiornamento fase, std::string_view versione, std::string messaggio) {
    // Every other field is reset: `da` is emptied and both counters go to 0.
    Avanzamento nuovo{std::string(versione), std::move(messaggio), {}, 0, 0, fase};
    con_record([&](Avanzamento& r) { r = std::move(nuovo); });
}

void segna_completato(std::string_view da, std::string_view a) {
    // For a completed update, `versione_nuova` holds the version reached and `da` holds the
    // previous one.
    Avanzamento nuovo{std::string(a), {}, std::string(da), 0, 0, FaseAggiornamento::Completato};
    con_record([&](Avanzamento& r) { r = std::move(nuovo); });
}

void segna_scarico(std::string_view versione, std::uint64_t fatti, std::uint64_t totale) {
    con_record([&](Avanzamento& r) {
        // Repeated calls for the same download only move the counters and keep the message. A
        // change of phase or version first clears `messaggio` and `da`, so Verifica followed by
        // Scarico starts clean.
        if (r.fase != FaseAggiornamento::Scarico || r.versione_nuova != versione) {
            r.fase = FaseAggiornamento::Scarico;
            r.versione_nuova = std::string(versione);
            r.messaggio.clear();
            r.da.clear();
        }
        r.fatti = fatti;
        r.totale = totale;
    });
}

bool prenota_controllo() {
    bool fatto = false;
    con_record([&](Avanzamento& r) {
        using F = FaseAggiornamento;
        // Succeeds only from an idle or finished phase. While the phase is Controllo, Scarico,
        // Verifica, InAttesa or Installazione it returns false, because the phase check and the
        // switch to Controllo happen under one lock.
        if (r.fase == F::Fermo || r.fase == F::Aggiornato || r.fase == F::Completato || r.fase == F::Errore || r.fase == F::Spento) {
            r = Avanzamento{{}, {}, {}, 0, 0, F::Controllo};
            fatto = true;
        }
    });
    return fatto;
}

Avanzamento fotografia_avanzamento() {
    std::lock_guard g(blocco);
    return record;
}

std::string testo_attesa(std::string_view codice) {
    if (codice == "consenso_in_attesa") return "C'e' una richiesta di collegamento che aspetta risposta: installo appena e' chiusa.";
    if (codice == "sessione_in_corso") return "Qualcuno e' collegato a questo computer: installo appena la sessione finisce.";
    // Only two codes have their own text; any other code is quoted inside a generic waiting
    // message.
    return fmt::format("Aspetto un momento libero ({}).", codice);
}

std::pair<FaseAggiornamento, std::string> fase_da_esito(const EsitoGiro& esito) {
    using F = FaseAggiornamento;
    return std::visit(
        [](const auto& e) -> std::pair<F, std::string> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, EsitoGiro::Spento>) {
                return {F::Spento, std::string(TESTO_SPENTI)};
            } else if constexpr (std::is_same_v<T, EsitoGiro::Pronto>) {
                return {F::InAttesa, {}};
            } else if constexpr (std::is_same_v<T, EsitoGiro::Guasto>) {
                return {F::Errore, e.testo};
            } else {
                // The code is the text before the first ':', or the whole text when there is no
                // colon, since `find` then returns npos. For example "min_os: 10.0" gives
                // "min_os".
                const std::string_view codice = std::string_view(e.testo).substr(0, e.testo.find(':'));
                if (codice == "min_os") return {F::Aggiornato, "La versione nuova chiede un Windows piu' recente di quello di questo computer."};
                if (codice == "fallita")
                    return {F::Errore,
                            "La versione nuova era stata installata ma non e' partita, ed e' stata tolta: non la riprovo finche' non ne esce una corretta."};
                if (codice == "in_corso") return {F::Installazione, {}};
                if (codice == "in_osservazione")
                    return {F::Aggiornato,
                            "Questo computer è appena stato aggiornato. Per qualche minuto la versione nuova resta sotto osservazione, poi si può cercare di nuovo."};
                if (codice == "fuori_dal_rollout")
                    return {F::Aggiornato,
                            "C'e' una versione nuova, ma arriva ai computer un po' alla volta: questo la ricevera' nei prossimi giorni."};
                // Codes not listed above are still reported as errors when the full text contains
                // either of these phrases.
                if (e.testo.find("ha gia' fallito") != std::string::npos || e.testo.find("guai passeggeri") != std::string::npos)
                    return {F::Errore, e.testo};
                // Anything else is treated as up to date, with no message.
                return {F::Aggiornato, {}};
            }
        },
        esito.caso);
}

}  // namespace tolva_agent::aggiornamenti

namespace tolva_agent::aggiornamenti {

namespace {
// `exchange(false)` in `prendi_giro_adesso` hands each request to exactly one taker. Several
// signals before a take collapse into one.
std::atomic<bool> permesso_giro{false};
std::atomic<bool> riavvio{false};
std::mutex blocco_sveglia;
std::function<void()> sveglia_giro;
}  // namespace

void segnala_giro_adesso() {
    // The flag is set before the wake-up so that the woken loop finds it. The callback is copied
    // under the lock and called after releasing it, so the callback can itself call
    // `alla_segnalazione`.
    permesso_giro.store(true);
    std::function<void()> s;
    {
        std::lock_guard g(blocco_sveglia);
        s = sveglia_giro;
    }
    if (s) s();
}

bool prendi_giro_adesso() { return permesso_giro.exchange(false); }

void alla_segnalazione(std::function<void()> sveglia) {
    std::lock_guard g(blocco_sveglia);
    // Replaces any earlier callback; an empty function turns off waking while the flag still
    // works.
    sveglia_giro = std::move(sveglia);
}

bool riavvio_necessario() { return riavvio.load(); }
void imposta_riavvio_necessario(bool valore) { riavvio.store(valore); }

}  // namespace tolva_agent::aggiornamenti
