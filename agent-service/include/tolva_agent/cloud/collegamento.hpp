#pragma once
// cloud/: the service's side of the cloud: the link's configuration, start, event lines and
// farewell, and the session manager that carries a cloud session from invitation to end.

// The service's side of the cloud link: the link's configuration from the policy, its start
// (permanent or for an assistance), the logging of its events, the farewell at stop, and the
// key-set fetch that permit verification calls.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <comune/contatore.hpp>
#include <comune/errore.hpp>

#include <cloud_link/chiave.hpp>
#include <cloud_link/collegamento.hpp>
#include <cloud_link/permesso.hpp>

#include <tolva_agent/policy/policy.hpp>

namespace tolva_agent::cloud {

using cloud_link::collegamento::Collegamento;
using cloud_link::collegamento::ConfigurazioneCollegamento;
using cloud_link::motore::ConfigurazioneTls;
using cloud_link::motore::EventoCollegamento;
using cloud_link::motore::IngressoCollegamento;

inline constexpr std::chrono::seconds ATTESA_CONGEDO{3};
inline constexpr std::chrono::seconds LIMITE_JWKS{10};

// A started link and the own certificate authority's text it was configured with.
struct CollegamentoAvviato {
    std::string ca_propria;
    Collegamento collegamento;
};

// The loop's two throttles of link events, kept for the whole service run.
struct ContatoriCollegamento {
    comune::Contatore sessioni{std::chrono::seconds(5)};
    comune::Contatore scartate{std::chrono::seconds(5)};
};

// The link's configuration; the own CA file is read anew at every call.
comune::Risultato<ConfigurazioneCollegamento> configurazione_collegamento(const std::filesystem::path& cartella,
                                                                          const policy::Policy& p);

// TLS 1.3 and 1.2 only, trusting the compiled-in public roots plus every certificate of the text.
comune::Risultato<ConfigurazioneTls> config_tls_collegamento(std::optional<std::string_view> ca_propria);

// Nothing when the policy names no signal server or the configuration fails (logged).
std::optional<CollegamentoAvviato> avvia_collegamento(boost::asio::any_io_executor ex,
                                                      const std::filesystem::path& cartella, const policy::Policy& p);

// The ephemeral key of the assistance signs for the link, shared with the assistance record.
std::optional<CollegamentoAvviato> avvia_assistenza(boost::asio::any_io_executor ex, const policy::Policy& p,
                                                    std::string device_id, std::shared_ptr<cloud_link::Firmatario> chiave);

// Logs one link event at its level; session messages and dropped ones through their throttle.
void scrivi_evento(ContatoriCollegamento& contatori, const EventoCollegamento& e,
                   std::chrono::steady_clock::time_point adesso = std::chrono::steady_clock::now());

// Logs every event already queued, without waiting.
void svuota_eventi(cloud_link::Ricevitore<EventoCollegamento>& eventi, ContatoriCollegamento& contatori);

// Asks the link to take leave and waits for its end at most `limite` in all (room in its command
// channel included). Completes at once without a link.
boost::asio::awaitable<void> attendi_congedo(std::optional<Collegamento> collegamento, ContatoriCollegamento& contatori,
                                             std::chrono::steady_clock::duration limite = ATTESA_CONGEDO);

// The API base address as sessions use it: blanks at both ends and every trailing "/" removed.
std::string indirizzo_api(std::string_view api);

// A GET of `indirizzo` with 10 s on the whole exchange; error statuses and non-JSON bodies are errors.
cloud_link::permesso::ScaricaJwks scarica_jwks(std::string indirizzo,
                                              std::chrono::milliseconds limite = LIMITE_JWKS);

// The policy's mode in the link's terms.
cloud_link::Modo modo_link(policy::Modo m);

}  // namespace tolva_agent::cloud
