#pragma once
// tolva-agent under the service control manager: the record that start-up prepares for the service
// entry, the service entry itself and the control handler that turns controls into commands.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <comune/contatore.hpp>
#include <piattaforma/gestore_servizi.hpp>
#include <tolva_agent/servizio/registro_avviato.hpp>
#include <tolva_agent/avvio/riga_di_comando.hpp>
#include <tolva_agent/servizio/servizio.hpp>

namespace agent_telemetria::outbox {
class Outbox;
}

namespace tolva_agent::main {

inline constexpr const char* NOME_SERVIZIO = "tolva-agent";

// What start-up hands to the service entry.
struct StatoPreparato {
    Args args;
    std::filesystem::path cartella_dati;
    std::optional<std::string> telemetria_non_chiusa;
    std::shared_ptr<RegistroAvviato> registro_avviato;
    std::shared_ptr<agent_telemetria::outbox::Outbox> outbox_aperto;
};

// The process-wide slot between start-up and the service entry: filled once, taken once.
void deposita_da_servizio(StatoPreparato stato);
std::optional<StatoPreparato> prendi_da_servizio();

// The slot for the status handle: set once by the entry, read by the handler.
class SlotManiglia {
public:
    void imposta(piattaforma::gestore_servizi::HandleStato h);
    piattaforma::gestore_servizi::HandleStato leggi() const;

private:
    mutable std::mutex m_;
    piattaforma::gestore_servizi::HandleStato h_;
};

// What the control handler is registered with; only the handler's thread uses the counter.
struct StatoGestore {
    std::shared_ptr<SlotManiglia> maniglia;
    servizio::MittenteComandi mittente;
    comune::Contatore persi{std::chrono::seconds(5)};
};

// The extended control handler: 0 or 120 (not implemented).
std::uint32_t gestore_controlli(std::uint32_t controllo, std::uint32_t tipo_evento, void* dati, StatoGestore& stato);

// The loop the entry runs; the service's own is servizio::ciclo.
using EseguiCiclo = std::function<boost::asio::awaitable<void>(servizio::IngressiCiclo)>;

// The service entry. False when the service ended in failure: nothing prepared, no handler, no
// running report, no runtime, or a loop that broke off; the stopped report then says so too, so
// that the service manager's recovery can restart it.
bool ingresso_servizio(std::vector<std::string> argomenti, const EseguiCiclo& esegui_ciclo = servizio::ciclo);

// The status reports of the entry and the handler.
piattaforma::gestore_servizi::StatoServizio stato_in_esecuzione();
piattaforma::gestore_servizi::StatoServizio stato_in_arresto();
piattaforma::gestore_servizi::StatoServizio stato_fermato(bool fallito);

}  // namespace tolva_agent::main
