#pragma once
// The telemetry layer of the logging core: it keeps INFO, WARN and ERROR lines (in problems-only
// mode INFO lines only as context of a later ERROR) and deposits them in batches into the outbox
// from a thread of its own, so that logging never waits for the disk.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>
#include <comune/registro.hpp>

#include <agent_telemetria/outbox.hpp>
#include <agent_telemetria/righe.hpp>

namespace agent_telemetria::layer {

inline constexpr std::size_t TETTO_RIGHE = 2000;
inline constexpr std::size_t SOGLIA_DEPOSITO = 500;
inline constexpr std::uint64_t INTERVALLO_DEPOSITO_MS = 5000;
inline constexpr std::size_t TETTO_CONTESTO = 300;
inline constexpr std::uint64_t ETA_CONTESTO_MS = 120'000;
inline constexpr std::size_t TAGLIO_STRINGHE = 4096;

// Where deposits go: one batch per call. It must accept concurrent batches.
class Destinazione {
public:
    virtual ~Destinazione() = default;
    virtual comune::Risultato<void> deposita_lotto(std::string_view processo, std::span<const Riga> righe) = 0;
};

// The service's sink: the outbox.
std::shared_ptr<Destinazione> destinazione_outbox(std::shared_ptr<outbox::Outbox> o);

struct Opzioni {
    std::function<std::uint64_t()> orologio;              // default: ora_ms
    std::chrono::milliseconds attesa_svuota{3000};        // how long a flush waits for a running deposit
    std::optional<std::string> errore_avvio_filo;          // tests: the deposit thread "fails" to start
};

class LayerTelemetria final : public comune::registro::Strato, public std::enable_shared_from_this<LayerTelemetria> {
public:
    LayerTelemetria(std::string processo, std::shared_ptr<Destinazione> destinazione, bool solo_problemi, Opzioni opzioni);
    ~LayerTelemetria() override;

    void su_evento(const comune::registro::Evento& e) override;

    const std::string& processo() const { return processo_; }
    bool solo_problemi() const { return solo_problemi_; }
    bool in_linea() const { return in_linea_; }

private:
    friend std::shared_ptr<LayerTelemetria> nuovo_layer(std::string, std::shared_ptr<Destinazione>, bool, Opzioni);
    friend void svuota(LayerTelemetria&);
    friend void svuota_per_nome(std::string_view);

    std::uint64_t ora() const { return orologio_(); }
    // Entered with the state locked; returns with it unlocked. When the outbox starts refusing
    // batches, one log line says so (`dire`: not from the fatal-error hook, which must not log).
    void deposita(std::unique_lock<std::mutex>& lock, std::uint64_t adesso, bool dire = true);
    void applica_tetto();
    void pota_contesto(std::uint64_t adesso);
    void contesto_nel_lotto(std::uint64_t adesso);
    void avvisa_filo_mancato(const std::string& errore);
    static void avvia_filo_deposito(const std::shared_ptr<LayerTelemetria>& l);
    // What the deposit thread sleeps on: shared with it, so that it waits without holding the
    // layer and wakes only for a request or the layer's end.
    struct Sveglia {
        std::mutex m;
        std::condition_variable cv;
        bool richiesta = false;
        bool finito = false;
    };
    static void filo_deposito(std::weak_ptr<LayerTelemetria> debole, std::shared_ptr<Sveglia> sveglia);
    void chiedi_deposito();

    const std::string processo_;
    const std::shared_ptr<Destinazione> destinazione_;
    const std::function<std::uint64_t()> orologio_;
    const bool solo_problemi_;
    const std::chrono::milliseconds attesa_svuota_;
    bool in_linea_ = false;

    const std::shared_ptr<Sveglia> sveglia_ = std::make_shared<Sveglia>();
    std::mutex m_;
    std::condition_variable segnale_fatto_;
    std::deque<Riga> in_attesa_;
    std::deque<Riga> anello_contesto_;
    std::uint64_t ultimo_deposito_ms_ = 0;
    std::uint64_t perse_ = 0;
    std::uint64_t attese_scadute_ = 0;
    std::uint32_t depositi_in_corso_ = 0;
    bool deposito_richiesto_ = false;
    bool non_aspettare_ = false;
    bool deposito_fallito_ = false;  // the last deposit failed, and that was said
};

// A new layer, registered under its process name, with its deposit thread running (or inline).
std::shared_ptr<LayerTelemetria> nuovo_layer(std::string processo, std::shared_ptr<Destinazione> destinazione,
                                             bool solo_problemi, Opzioni opzioni = {});
std::shared_ptr<LayerTelemetria> nuovo_layer(std::string processo, std::shared_ptr<outbox::Outbox> o, bool solo_problemi);

// Waits up to 3 s for a running deposit, then deposits what waits on this thread.
void svuota(LayerTelemetria& l);
// For the fatal-error hook: context and waiting lines of every layer of that name, now, on this
// thread; whatever is locked is skipped, so it never waits.
void svuota_per_nome(std::string_view processo);

// One event field into the line being built: long strings cut, "message" becomes the line's msg.
void inserisci_campo(Riga& riga, std::string_view nome, Json valore);
Json valore_json(const comune::registro::Valore& v);

}  // namespace agent_telemetria::layer
