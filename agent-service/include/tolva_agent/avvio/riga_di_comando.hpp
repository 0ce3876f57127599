#pragma once
// tolva-agent's command line: long options only, "--opzione valore" or "--opzione=valore".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace tolva_agent::main {

// The parsed command line, read only once filled.
struct Args {
    bool console = false;
    bool imposta_telemetria = false;
    std::optional<std::string> endpoint;
    std::optional<std::string> token;
    std::optional<std::filesystem::path> token_da_file;
    bool arruola = false;
    std::optional<std::string> nome;
    std::optional<std::string> crash_di_prova;
    std::optional<boost::asio::ip::address> signaling_su;
    std::optional<std::uint64_t> esci_dopo;
    bool stato_aggiornamenti = false;
    bool aggiorna_adesso = false;
};

// What the program prints and its exit code when the line ends the process at once: help (0 on
// standard output) or a refusal (2 on standard error).
struct UscitaSubito {
    int codice;
    std::string su_stdout;
    std::string su_stderr;
};

using EsitoRiga = std::variant<Args, UscitaSubito>;

inline constexpr std::string_view NOME_PROGRAMMA = "tolva-agent";
inline constexpr std::string_view TESTO_INFORMATIVO = "Il servizio di Tolva Darevuv: gira come LocalSystem e comanda helper e tray";

// The arguments after the program's own path.
EsitoRiga analizza_riga(std::span<const std::string> argomenti);

// The help of `-h` (short) and of `--help` (long).
std::string aiuto(bool lungo);

}  // namespace tolva_agent::main
