#include "main.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <piattaforma/ambiente.hpp>

#include "comandi.hpp"

namespace tolva_darevuv::main {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "tolva_darevuv";
constexpr std::uintmax_t SOGLIA_ROTAZIONE = 2'097'152;

}  // namespace

fs::path cartella_dati() { return piattaforma::ambiente::program_data() / "Tolva Darevuv"; }

fs::path percorso_policy(const fs::path& cartella_dati) { return cartella_dati / "policy.toml"; }

fs::path cartella_registri_dati(const fs::path& cartella_dati) { return cartella_dati / "log"; }

fs::path cartella_utente() { return piattaforma::ambiente::local_app_data() / "Tolva Darevuv"; }

std::expected<fs::path, std::string> avvia_registro(const fs::path& cartella_utente) {
    const fs::path cartella = cartella_utente / "log";
    const fs::path file = cartella / "tolva-darevuv.log";

    std::error_code ec;
    fs::create_directories(cartella, ec);
    if (ec) return std::unexpected(fmt::format("{} non si crea ({})", cartella.string(), comune::errore_da_errno(ec.value()).testo()));

    // Once, at start-up only: during the run the file grows without a bound.
    if (const auto misura = fs::file_size(file, ec); !ec && misura >= SOGLIA_ROTAZIONE) {
        fs::path vecchio = file;
        vecchio += ".1";
        fs::remove(vecchio, ec);
        fs::rename(file, vecchio, ec);
    }

    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(fmt::format("{} non si apre ({})", file.string(), comune::errore_da_errno(errno).testo()));

    using namespace comune::registro;
    auto uscita = std::make_shared<FileSemplice>(fd);
    installa(Filtro::da_livello("debug"),
             {std::make_shared<StratoTesto>(std::move(uscita), FormatoRiga{.target = false, .colori = false})});
    return file;
}

int main(const std::vector<std::string>& argomenti) {
    const auto comando = comandi::leggi_argomenti(argomenti);
    if (!std::holds_alternative<comandi::ComandoDiagnosi::Finestra>(comando.v)) return comandi::esegui(comando);

    // The window comes with its own module; until then a start without arguments logs and ends.
    [[maybe_unused]] const auto registro = avvia_registro(cartella_utente());
    comune::registro::info(TARGET, "tolva-connect: avvio", {{"versione", std::string(VERSIONE)}});
    comune::registro::info(TARGET, "tolva-connect: questa versione non ha ancora la finestra, esco");
    return 0;
}

}  // namespace tolva_darevuv::main
