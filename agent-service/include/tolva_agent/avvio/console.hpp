#pragma once
// `--console`: the service loop in the foreground, stopped by Ctrl-C instead of the service
// control manager.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tolva_agent/servizio/registro_avviato.hpp>
#include <tolva_agent/avvio/riga_di_comando.hpp>
#include <tolva_agent/servizio/servizio.hpp>

namespace agent_telemetria::outbox {
class Outbox;
}

namespace tolva_agent::main {

// Starts the interrupt watcher with `mittente_interruzione`, runs the loop with console mode on
// and the --esci-dopo deadline, and returns when the loop has.
boost::asio::awaitable<void> ciclo_in_console(std::optional<std::string> telemetria_non_chiusa,
                                              servizio::RicevitoreComandi ricevitore,
                                              servizio::MittenteComandi mittente,
                                              servizio::MittenteComandi mittente_interruzione,
                                              std::filesystem::path cartella_dati, const Args& args,
                                              std::shared_ptr<RegistroAvviato> registro,
                                              std::shared_ptr<agent_telemetria::outbox::Outbox> outbox);

// The first Ctrl-C becomes a stop. Later ones are swallowed without a word, so that they can
// neither end the process halfway through its stop nor send a second command.
boost::asio::awaitable<void> attendi_interruzione(servizio::MittenteComandi mittente);

}  // namespace tolva_agent::main
