#pragma once
// Shipping the outbox to the telemetry endpoint: batches to POST /v1/logs, crash folders to
// POST /v1/crash. One request at a time, oldest item first; a transient failure ends the round.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <agent_telemetria/configurazione.hpp>
#include <agent_telemetria/outbox.hpp>
#include <agent_telemetria/righe.hpp>

namespace agent_telemetria::spedizione {

inline constexpr std::size_t RIGHE_PER_RICHIESTA = 5000;
inline constexpr std::size_t TETTO_CORPO_LOGS = 3'145'728;
inline constexpr std::uint64_t TETTO_DUMP = 33'554'432;
inline constexpr std::uint32_t TENTATIVI_ILLEGGIBILE = 4;

struct EsitoSpedizione {
    enum class Tipo { Ok, Permanente, Transitorio } tipo = Tipo::Ok;
    std::string testo;

    static EsitoSpedizione ok() { return {}; }
    static EsitoSpedizione permanente(std::string t) { return {Tipo::Permanente, std::move(t)}; }
    static EsitoSpedizione transitorio(std::string t) { return {Tipo::Transitorio, std::move(t)}; }
    bool operator==(const EsitoSpedizione&) const = default;
};

struct ContiGiro {
    std::uint64_t spediti = 0;
    std::uint64_t scartati = 0;
    std::uint64_t falliti = 0;
    std::optional<std::string> ultimo_errore;
};

// A blocking HTTP(S) client shared by all rounds: one connection kept, a limit on every exchange,
// every status handed back. Only http and https; redirects are not followed.
class AgenteHttp;
std::shared_ptr<AgenteHttp> agente_http(std::chrono::seconds secondi, std::chrono::nanoseconds nanosecondi = {});

// The status, or the transport error's text. The response body is not read.
std::expected<std::uint16_t, std::string> posta(AgenteHttp& agente, const std::string& indirizzo, std::string_view token,
                                                std::string_view tipo, std::string_view corpo);

EsitoSpedizione classifica_stato(std::uint16_t stato);

// Waits 1, 2, 4 ... 60 s for consecutive failed rounds; adds one to the counter.
std::chrono::seconds attesa_dopo_errori(std::uint32_t& errori_di_fila);

ContiGiro giro(const ConfigTelemetria& config, outbox::Outbox& o, AgenteHttp& agente);

// Per item: what the round does with it.
EsitoSpedizione spedisci_lotto(const ConfigTelemetria& config, const std::filesystem::path& lotto, AgenteHttp& agente);
EsitoSpedizione spedisci_cartella_crash(const ConfigTelemetria& config, const std::filesystem::path& cartella,
                                        AgenteHttp& agente);

struct ValoriCrash {
    Json scheda;
    std::string ts;
    std::string process;
    std::string kind;
    std::optional<std::string_view> dump;
};
using RispostaCrash = std::variant<std::uint16_t, EsitoSpedizione>;
RispostaCrash spedisci_crash(AgenteHttp& agente, const std::string& indirizzo, const ConfigTelemetria& config,
                             const ValoriCrash& valori, const std::filesystem::path& cartella);

void metti_in_meta(Json& scheda, const std::string& nome, Json valore);
// A read failure: denied or invalid data is final at once; others after the fifth round.
EsitoSpedizione illeggibile(const std::filesystem::path& pendente, std::string_view cosa, int errore);
EsitoSpedizione illeggibile(const std::filesystem::path& pendente, std::string_view cosa, const comune::Errore& errore);
void dimentica_tentativi(const std::filesystem::path& pendente);
// Problems-only: keeps every line but plain "info" ones; "info" with "contesto": true stays.
void riga_da_spedire(std::vector<Riga>& righe);

}  // namespace agent_telemetria::spedizione
