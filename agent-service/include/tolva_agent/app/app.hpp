#pragma once
// app/: the desktop application's side of the service: the pipe server and its requests, the
// computer status, the mode, the context shared with the loop, on-call assistance.

// The service's side of the desktop application: the server of \\.\pipe\tolva-app (one connection
// at a time), the handler of one connection with its eight requests, the computer status, the
// enrolment answers, the update progress shown to the application, the mode change and its
// declaration to the cloud.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <comune/errore.hpp>
#include <ipc_win/pipe.hpp>

#include <tolva_agent/arruolamento/arruolamento.hpp>
#include <tolva_agent/app/assistenza.hpp>
#include <tolva_agent/app/contesto.hpp>
#include <tolva_agent/policy/policy.hpp>

namespace tolva_agent::app {

namespace ti = ipc_win::interno;

inline constexpr std::string_view NOME_PIPE_APP = "\\\\.\\pipe\\tolva-app";

// The enrolment asked by the application: data folder, API address, token, name or none.
// Blocking; run on a blocking thread.
using OperazioneArruolamento = std::function<arruolamento::RisultatoArruolamento(
    const std::filesystem::path&, const std::string&, const std::string&, const std::optional<std::string>&)>;

// ---- Server and connection ------------------------------------------------------------------------

// Serves the pipe until its task is aborted: one instance, one client, the next instance.
asio::awaitable<void> servi_pipe_app(std::shared_ptr<ContestoApp> contesto, OperazioneArruolamento arruola);
// The same on a pipe name of the caller's (tests and benchmarks).
asio::awaitable<void> servi_pipe(std::string nome_pipe, std::shared_ptr<ContestoApp> contesto,
                                 OperazioneArruolamento arruola);

// One connection: requests read and answered one at a time; always ends with why it ended.
asio::awaitable<comune::Errore> gestisci_busta(ipc_win::Pipe pipe, std::shared_ptr<ContestoApp> contesto,
                                               OperazioneArruolamento arruola,
                                               std::shared_ptr<std::atomic<bool>> arruolamento_in_corso);

// ---- Status and enrolment answers ---------------------------------------------------------------------

// Never fails: unreadable files become logged fallbacks.
ti::StatoComputer stato_computer(const ContestoApp& contesto);
std::optional<ti::SessioneInCorso> fotografia_sessione(InstantaneaSessione& sessione);

// Nothing when the request may go on, else the refusal to answer.
std::optional<ti::EsitoArruolamento> valida_arruola(std::string_view token, std::string_view nome);
ti::EsitoArruolamento esito_arruolamento_errore(std::string codice, std::string errore);
ti::EsitoArruolamento esito_arruolamento(const arruolamento::RisultatoArruolamento& r, std::string_view nome);
// The enrolment with three attempts 1 s apart at first and a request client of its own.
arruolamento::RisultatoArruolamento arruola_da_app(const std::filesystem::path& cartella_dati, const std::string& api,
                                                   const std::string& token, const std::optional<std::string>& nome);
ti::AvanzamentoAggiornamento avanzamento_per_app(const ContestoApp& contesto);
// The update-now marker, through the update client when the loop gave one.
Risultato<std::filesystem::path> chiedi_giro_adesso(const ContestoApp& contesto);

// The answer to the three assistance requests.
ti::StatoAssistenza stato_assistenza(const assistenza::FaseAssistenza& fase);

// ---- The mode ----------------------------------------------------------------------------------------

// The application's choice: true gives "unattended", false "consent".
policy::Modo modo_da_app(bool senza_conferma);
// Writes the mode into policy.toml on a blocking thread, then tells the loop. The error as text.
asio::awaitable<std::expected<void, std::string>> attendi_scrittura_policy(const ContestoApp& contesto,
                                                                           policy::Modo modo);
// Declares the mode to the cloud and logs the outcome; blocking.
void dichiara_modo(const ContestoApp& contesto, const std::string& modo);

}  // namespace tolva_agent::app

namespace tolva_agent::servizio {

// Declares the policy's mode at the service's start: at most three attempts, `pausa` apart.
boost::asio::awaitable<void> dichiara_modo_all_avvio(std::filesystem::path cartella_dati, std::string api,
                                                     std::chrono::steady_clock::duration pausa = std::chrono::seconds(30));

}  // namespace tolva_agent::servizio
