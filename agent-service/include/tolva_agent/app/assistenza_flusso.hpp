#pragma once
// On-call assistance, the asynchronous half: what moves the shared record once the desktop
// application asks for a code: the caller wait, the session-start watch, the loop's two session
// hooks, the stay-connected answer, and starting, cancelling and leaving.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tolva_agent/app/assistenza.hpp>
#include <tolva_agent/app/contesto.hpp>

namespace tolva_agent::assistenza {

namespace asio = boost::asio;
using app::ContestoApp;

// ---- Started by the desktop application's requests -----------------------------------------------

// A new code when the record is idle, else the phase as it stands. Never fails.
asio::awaitable<FaseAssistenza> chiedi_da_app(std::shared_ptr<ContestoApp> contesto);
// The record idle again; the cloud is told when there was a code.
asio::awaitable<void> annulla_da_app(std::shared_ptr<ContestoApp> contesto);
// The studio's name (possibly absent) once this PC left it, else the error text.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> scollega_da_app(
    std::shared_ptr<ContestoApp> contesto);
// The answer to "stay connected?": booked during the call, carried out once the question is open.
asio::awaitable<FaseAssistenza> rispondi_resta(std::shared_ptr<ContestoApp> contesto, bool resta);

// ---- Tasks of their own ----------------------------------------------------------------------------

// Polls the cloud every round until somebody calls, the code ends or the time limit passes.
asio::awaitable<void> attendi_chiamata(std::string codice, std::string api, std::shared_ptr<ContestoApp> contesto,
                                       std::shared_ptr<const Effimera> effimera);
// Closes a called assistance in which no session began in time.
asio::awaitable<void> sorveglia_inizio_sessione(std::shared_ptr<ContestoApp> contesto, std::string codice,
                                                std::shared_ptr<const Effimera> effimera);
// The stay-connected answered yes in advance, carried out at the end of the session.
asio::awaitable<void> esegui_resta_prenotato(std::shared_ptr<ContestoApp> contesto);

// ---- The service loop's hooks (synchronous, return at once) ----------------------------------------

void sessione_cominciata(const std::shared_ptr<ContestoApp>& contesto);
void sessione_finita(const std::shared_ptr<ContestoApp>& contesto);

// The loop is told that the PC's identity changed (nothing when no loop listens).
asio::awaitable<void> annuncia_identita_cambiata(const ContestoApp& contesto);

}  // namespace tolva_agent::assistenza
