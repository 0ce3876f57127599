/*
 * Turns log events into telemetry lines and sends them in batches to a Destinazione, by default
 * the outbox. su_evento builds each line and queues it under m_. When a deposit is due, a detached
 * thread woken through the shared Sveglia calls deposita; if that thread could not start, the
 * logging thread does it itself. deposita writes outside the lock and puts the lines back on
 * failure, with the queue capped and losses counted. In solo_problemi mode Info lines wait in a
 * context ring that is sent only with an Error. A registry keyed by process name lets
 * svuota_per_nome flush using try-locks only, while svuota flushes one layer after a bounded wait.
 */
#include <agent_telemetria/layer.hpp>

#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <agent_telemetria/filo.hpp>
#include <piattaforma/filo.hpp>

namespace agent_telemetria::layer {

namespace reg = comune::registro;

namespace {

// Adapts the outbox to Destinazione, so each batch becomes one outbox batch file. The file path
// the outbox returns is dropped; only success or the error travels back.
class DestinazioneOutbox final : public Destinazione {
public:
    explicit DestinazioneOutbox(std::shared_ptr<outbox::Outbox> o) : o_(std::move(o)) {}
    comune::Risultato<void> deposita_lotto(std::string_view processo, std::span<const Riga> righe) override {
        auto r = outbox::deposita_lotto(*o_, processo, righe);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    }

private:
    std::shared_ptr<outbox::Outbox> o_;
};

// Process-wide list of layers by process name, held as weak pointers so that registration never
// keeps a layer alive; svuota_per_nome searches it.
struct Registro {
    std::mutex m;
    std::vector<std::pair<std::string, std::weak_ptr<LayerTelemetria>>> voci;

    // Drops entries whose layer is gone. It runs on every registration and every flush by name, so
    // dead entries stay only until the next of those.
    void togli_morti() {
        std::erase_if(voci, [](const auto& v) { return v.second.expired(); });
    }
};

Registro& registro_layer() {
    static Registro* r = new Registro;  // never destroyed: the fatal hook may run during exit
    return *r;
}

// Every level other than Info and Warn is written as "error".
std::string_view livello_minuscolo(reg::Livello l) {
    switch (l) {
        case reg::Livello::Info: return "info";
        case reg::Livello::Warn: return "warn";
        default: return "error";
    }
}

// The text is built as one string, written with a single fwrite and flushed at once, so the notice
// is out even if the process ends right after.
void scrivi_stderr(const std::string& testo) {
    const auto riga = testo + "\n";
    std::fwrite(riga.data(), 1, riga.size(), stderr);
    std::fflush(stderr);
}

// Set while the layer logs its own notice about the outbox: that line goes to the other layers
// (the daily file, standard error), not into the outbox that is failing.
thread_local bool avviso_in_corso = false;

// The longest prefix of at most `n` bytes that does not end inside a UTF-8 sequence.
std::size_t confine(std::string_view s, std::size_t n) {
    // Example: for s = "aé" (bytes 61 C3 A9) and n = 2, s[2] is a continuation byte, so n steps
    // back to 1 and the prefix is "a".
    if (s.size() <= n) return s.size();
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

std::shared_ptr<Destinazione> destinazione_outbox(std::shared_ptr<outbox::Outbox> o) {
    return std::make_shared<DestinazioneOutbox>(std::move(o));
}

// JSON has no NaN or infinity, so non-finite doubles become null. Text values are unwrapped to
// their string, and every other alternative is stored as it is.
Json valore_json(const reg::Valore& v) {
    return std::visit(
        [](const auto& x) -> Json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, double>) return std::isfinite(x) ? Json(x) : Json(nullptr);
            else if constexpr (std::is_same_v<T, reg::Testo>) return Json(x.v);
            else return Json(x);
        },
        v);
}

// Strings longer than TAGLIO_STRINGHE are cut at a UTF-8 boundary and get a suffix with the
// original byte count, so the stored string ends a little past the limit. The "message" name fills
// riga.msg, serialised when it is not a string. Any other name sets fields[nome], so a later field
// with the same name replaces an earlier one.
void inserisci_campo(Riga& riga, std::string_view nome, Json valore) {
    if (valore.is_string()) {
        auto& s = valore.get_ref<std::string&>();
        if (s.size() > TAGLIO_STRINGHE) {
            const auto originali = s.size();
            s.resize(confine(s, TAGLIO_STRINGHE));
            s += fmt::format("...[troncato: {} byte originali]", originali);
        }
    }
    if (nome == "message") {
        riga.msg = valore.is_string() ? std::move(valore.get_ref<std::string&>())
                                      : valore.dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    riga.fields[std::string(nome)] = std::move(valore);
}

LayerTelemetria::LayerTelemetria(std::string processo, std::shared_ptr<Destinazione> destinazione, bool solo_problemi,
                                 Opzioni opzioni)
    : processo_(std::move(processo)),
      destinazione_(std::move(destinazione)),
      orologio_(opzioni.orologio ? std::move(opzioni.orologio) : std::function<std::uint64_t()>(&ora_ms)),
      solo_problemi_(solo_problemi),
      attesa_svuota_(opzioni.attesa_svuota) {
    // The deposit interval is counted from construction, so the first time-based deposit can come
    // at the first event once INTERVALLO_DEPOSITO_MS has passed since creation.
    ultimo_deposito_ms_ = orologio_();
}

void LayerTelemetria::su_evento(const reg::Evento& e) {
    // Levels below Info are dropped. So is anything logged while this thread writes the layer's
    // own outbox warning, which would otherwise feed back into the failing layer.
    if (e.livello < reg::Livello::Info || avviso_in_corso) return;
    Riga riga;
    // The line is built before m_ is taken, so field conversion and truncation do not hold up
    // other logging threads.
    inserisci_campo(riga, "message", Json(e.messaggio));
    for (const auto& c : e.campi) inserisci_campo(riga, c.nome, valore_json(c.valore));
    const auto adesso = ora();

    std::unique_lock lock(m_);
    // The loss counters ride on the next line that is sure to be queued. An Info line in
    // solo_problemi mode only enters the context ring and may be pruned, which would lose them.
    // Each counter is reset once attached, so it is reported once.
    const bool contesto_info = e.livello == reg::Livello::Info && solo_problemi_;
    if (!contesto_info) {
        if (perse_ > 0) {
            riga.fields["telemetria_perse"] = perse_;
            perse_ = 0;
        }
        if (attese_scadute_ > 0) {
            riga.fields["telemetria_attese_scadute"] = attese_scadute_;
            attese_scadute_ = 0;
        }
    }
    riga.level = livello_minuscolo(e.livello);
    riga.target = e.target;
    riga.ts_ms = adesso;

    bool forzato = false;
    // In solo_problemi mode Info lines wait in the context ring. An Error pulls them into the
    // queue ahead of itself and forces a deposit, while Warn lines are queued without forcing one.
    if (solo_problemi_) {
        if (e.livello == reg::Livello::Info) {
            anello_contesto_.push_back(std::move(riga));
            pota_contesto(adesso);
            return;
        }
        if (e.livello == reg::Livello::Error) {
            contesto_nel_lotto(adesso);
            forzato = true;
        }
    }
    in_attesa_.push_back(std::move(riga));
    applica_tetto();

    // The subtraction saturates, so a clock that goes back gives 0 elapsed rather than a wrapped
    // value. Time is only checked when an event arrives, so an idle layer deposits at its next
    // event or on svuota.
    const auto trascorso = adesso > ultimo_deposito_ms_ ? adesso - ultimo_deposito_ms_ : 0;
    const bool dovuto = forzato || in_attesa_.size() >= SOGLIA_DEPOSITO || trascorso >= INTERVALLO_DEPOSITO_MS;
    if (!dovuto) return;
    // Without a deposit thread the write happens here, on the logging thread; deposita releases m_
    // around the destination write.
    if (in_linea_) {
        deposita(lock, adesso);
        return;
    }
    // The flag is set under m_ and the lock is dropped before the wake-up, so the deposit thread
    // can take m_ as soon as it runs.
    deposito_richiesto_ = true;
    lock.unlock();
    chiedi_deposito();
}

// richiesta is set under the Sveglia mutex, so the thread's predicate wait cannot miss it between
// checking and sleeping. The notify comes after the mutex is released.
void LayerTelemetria::chiedi_deposito() {
    {
        std::lock_guard g(sveglia_->m);
        sveglia_->richiesta = true;
    }
    sveglia_->cv.notify_one();
}

// Tells the detached thread to end. That thread holds Sveglia through its own shared_ptr and the
// layer only weakly, so the wake-up state outlives the layer.
LayerTelemetria::~LayerTelemetria() {
    {
        std::lock_guard g(sveglia_->m);
        sveglia_->finito = true;
    }
    sveglia_->cv.notify_one();
}

// Drops the oldest lines above TETTO_RIGHE and counts them in perse_. For example, TETTO_RIGHE + 3
// queued lines lose the first 3 and perse_ grows by 3.
void LayerTelemetria::applica_tetto() {
    if (in_attesa_.size() <= TETTO_RIGHE) return;
    const auto troppe = in_attesa_.size() - TETTO_RIGHE;
    in_attesa_.erase(in_attesa_.begin(), in_attesa_.begin() + static_cast<std::ptrdiff_t>(troppe));
    perse_ += troppe;
}

// Lines enter in time order, so pruning by age stops at the first line young enough. The ring is
// then cut to TETTO_CONTESTO from its oldest end, and a clock going back counts as age 0.
void LayerTelemetria::pota_contesto(std::uint64_t adesso) {
    while (!anello_contesto_.empty()) {
        const auto ts = anello_contesto_.front().ts_ms;
        if ((adesso > ts ? adesso - ts : 0) <= ETA_CONTESTO_MS) break;
        anello_contesto_.pop_front();
    }
    while (anello_contesto_.size() > TETTO_CONTESTO) anello_contesto_.pop_front();
}

// Context lines are marked "contesto" and moved after what is already queued, which in su_evento
// puts them just ahead of the Error that called them. fields becomes an object first, since a line
// may have none.
void LayerTelemetria::contesto_nel_lotto(std::uint64_t adesso) {
    pota_contesto(adesso);
    for (auto& r : anello_contesto_) {
        if (!r.fields.is_object()) r.fields = Json::object();
        r.fields["contesto"] = true;
        in_attesa_.push_back(std::move(r));
    }
    anello_contesto_.clear();
}

// Takes every queued line and writes the batch without holding m_, so logging goes on during a
// slow write, and depositi_in_corso_ lets svuota wait for it. On failure the lines go back to the
// front and the cap applies again. With dire false no warning is logged.
void LayerTelemetria::deposita(std::unique_lock<std::mutex>& lock, std::uint64_t adesso, bool dire) {
    ultimo_deposito_ms_ = adesso;
    deposito_richiesto_ = false;
    if (in_attesa_.empty()) {
        lock.unlock();
        return;
    }
    std::vector<Riga> prese(std::make_move_iterator(in_attesa_.begin()), std::make_move_iterator(in_attesa_.end()));
    in_attesa_.clear();
    ++depositi_in_corso_;
    lock.unlock();

    const auto esito = destinazione_->deposita_lotto(processo_, prese);

    lock.lock();
    bool appena_fallito = false;
    if (!esito) {
        // The lines go back ahead of the newer ones and wait for the next deposit.
        in_attesa_.insert(in_attesa_.begin(), std::make_move_iterator(prese.begin()), std::make_move_iterator(prese.end()));
        applica_tetto();
        // deposito_fallito_ marks a run of failures: only the first failure of a run warns, and
        // only with dire set; a success ends the run.
        appena_fallito = !deposito_fallito_ && dire;
        if (appena_fallito) deposito_fallito_ = true;
    } else {
        deposito_fallito_ = false;
    }
    if (depositi_in_corso_ > 0) --depositi_in_corso_;
    lock.unlock();
    // Wakes svuota, which waits for depositi_in_corso_ to reach zero.
    segnale_fatto_.notify_all();
    // Said once when the failures start, not at every batch; nothing is held while it is logged.
    if (appena_fallito) {
        avviso_in_corso = true;
        reg::warn("agent_telemetria::layer",
                  fmt::format("telemetria: l'outbox non si scrive ({}): tengo in memoria al più {} righe e riprovo al "
                              "prossimo deposito; se non torna scrivibile, all'uscita vanno perse",
                              esito.error().testo(), TETTO_RIGHE));
        avviso_in_corso = false;
    }
}

// Used when the deposit thread did not start. The notice goes to standard error and is also queued
// straight into in_attesa_, bypassing su_evento, so it reaches the destination with the next
// deposit.
void LayerTelemetria::avvisa_filo_mancato(const std::string& errore) {
    const auto messaggio = fmt::format(
        "telemetria: il filo di deposito non è partito ({}): si deposita in linea, sul filo che registra", errore);
    scrivi_stderr(messaggio);
    std::lock_guard lock(m_);
    Riga r;
    r.level = "warn";
    r.target = "telemetria";
    r.msg = messaggio;
    r.ts_ms = ora();
    in_attesa_.push_back(std::move(r));
}

// Runs on a detached thread and returns when finito is set or the layer is gone. The weak pointer
// is locked only while working, so the thread does not keep the layer alive between wake-ups.
void LayerTelemetria::filo_deposito(std::weak_ptr<LayerTelemetria> debole, std::shared_ptr<Sveglia> sveglia) {
    for (;;) {
        {
            std::unique_lock attesa(sveglia->m);
            sveglia->cv.wait(attesa, [&] { return sveglia->richiesta || sveglia->finito; });
            if (sveglia->finito) return;
            // Cleared before the request is read: one made from now on wakes the thread again.
            sveglia->richiesta = false;
        }
        auto l = debole.lock();
        if (!l) return;
        std::unique_lock lock(l->m_);
        // The request may already be served, since svuota and inline deposits also clear
        // deposito_richiesto_; then only the lock is released.
        if (l->deposito_richiesto_) l->deposita(lock, l->ora());
        else lock.unlock();
    }
}

void LayerTelemetria::avvia_filo_deposito(const std::shared_ptr<LayerTelemetria>& l) {
    std::weak_ptr<LayerTelemetria> debole = l;
    // A thread that cannot start throws std::system_error, which nuovo_layer catches. The lambda's
    // own copy of the Sveglia pointer keeps that state alive for the thread.
    std::thread t([debole, sveglia = l->sveglia_] { filo_deposito(debole, sveglia); });
    filo::dai_nome(t, "telemetria-" + l->processo_);
    t.detach();
}

std::shared_ptr<LayerTelemetria> nuovo_layer(std::string processo, std::shared_ptr<Destinazione> destinazione,
                                             bool solo_problemi, Opzioni opzioni) {
    // When errore_avvio_filo is set, no thread is started and the layer takes the inline path with
    // that text as the error.
    auto errore_simulato = std::move(opzioni.errore_avvio_filo);
    auto l = std::make_shared<LayerTelemetria>(std::move(processo), std::move(destinazione), solo_problemi,
                                               std::move(opzioni));
    {
        // The layer is registered before its thread starts, so svuota_per_nome can find it at
        // once.
        auto& r = registro_layer();
        std::lock_guard lock(r.m);
        r.togli_morti();
        r.voci.emplace_back(l->processo_, l);
    }
    std::optional<std::string> errore = std::move(errore_simulato);
    if (!errore) {
        try {
            LayerTelemetria::avvia_filo_deposito(l);
        } catch (const std::system_error& e) {
            errore = e.what();
        }
    }
    // Without a thread, every due deposit runs inline inside su_evento.
    if (errore) {
        l->in_linea_ = true;
        l->avvisa_filo_mancato(*errore);
    }
    return l;
}

std::shared_ptr<LayerTelemetria> nuovo_layer(std::string processo, std::shared_ptr<outbox::Outbox> o, bool solo_problemi) {
    return nuovo_layer(std::move(processo), destinazione_outbox(std::move(o)), solo_problemi);
}

// Waits at most attesa_svuota_ for deposits in progress, then deposits whatever is queued. On a
// timeout non_aspettare_ stays set, so every later svuota skips the wait, and the timeout is
// counted in attese_scadute_ for the next queued line.
void svuota(LayerTelemetria& l) {
    const auto adesso = l.ora();
    std::unique_lock lock(l.m_);
    if (!l.non_aspettare_) {
        const auto scadenza = std::chrono::steady_clock::now() + l.attesa_svuota_;
        while (l.depositi_in_corso_ > 0) {
            if (l.segnale_fatto_.wait_until(lock, scadenza) == std::cv_status::timeout && l.depositi_in_corso_ > 0) {
                ++l.attese_scadute_;
                l.non_aspettare_ = true;
                scrivi_stderr(fmt::format(
                    "telemetria: un deposito non è finito entro {} ms: si deposita in linea e non si aspetta più quel filo",
                    l.attesa_svuota_.count()));
                break;
            }
        }
    }
    l.deposita(lock, adesso);
}

// Flushes the layers registered under a process name from a path that may already hold their
// locks. Every lock is only tried, and a busy registry or layer is skipped rather than waited on.
// The context ring is shipped too, and a failed write logs no warning.
void svuota_per_nome(std::string_view processo) {
    auto& r = registro_layer();
    // The attempt answers "busy" even to the thread that holds the lock, which is the case of a
    // fatal error raised inside the layer itself.
    if (!piattaforma::filo::prova_a_bloccare(r.m)) return;
    std::lock_guard registro(r.m, std::adopt_lock);
    r.togli_morti();
    for (const auto& [nome, debole] : r.voci) {
        if (nome != processo) continue;
        auto l = debole.lock();
        if (!l) continue;
        const auto adesso = l->ora();
        if (!piattaforma::filo::prova_a_bloccare(l->m_)) continue;
        std::unique_lock lock(l->m_, std::adopt_lock);
        l->contesto_nel_lotto(adesso);
        l->deposita(lock, adesso, false);
    }
}

}  // namespace agent_telemetria::layer
