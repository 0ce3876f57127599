/*
 * Runs a system program to its end with its standard output sent to a fresh temporary file, then
 * reads that file and removes it. `esegui` gives back the exit code and the text, or an error when
 * the program could not run, did not end in time, or its output could not be read.
 */
#include "comando_di_sistema.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/processo.hpp>

namespace piattaforma::comando_di_sistema {

namespace {
// What a system tool prints for one question (systemctl show, loginctl): a few lines.
constexpr std::size_t LIMITE_USCITA = 4 * 1024 * 1024;
}  // namespace

comune::Risultato<Uscita> esegui(std::string programma, std::vector<std::string> argomenti, std::chrono::milliseconds limite) {
    const auto nome = std::filesystem::path(programma).filename().string();
    // mkostemp replaces the six X's; creating the file reserves the name, which the child then
    // writes to by path after this descriptor is closed.
    std::string modello = (ambiente::cartella_temporanea() / fmt::format("tolva-{}-XXXXXX", nome)).string();
    const int fd = ::mkostemp(modello.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(comune::errore_da_errno(errno));
    ::close(fd);
    processo::Comando c;
    c.programma = std::move(programma);
    c.argomenti = std::move(argomenti);
    c.uscita = modello;
    auto r = processo::esegui_e_aspetta(c, limite, std::chrono::milliseconds(20));
    Uscita u;
    // Read before the result is checked, so the file is unlinked on every path.
    auto testo = file::leggi(modello, LIMITE_USCITA);
    ::unlink(modello.c_str());
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) {
        // The limit is shown in seconds when it is a whole number of them: 5000 gives "5 s" and
        // 1500 gives "1500 ms".
        const auto quanto = limite.count() % 1000 == 0 ? fmt::format("{} s", limite.count() / 1000) : fmt::format("{} ms", limite.count());
        return std::unexpected(comune::Errore(fmt::format("{} non ha risposto in {}", nome, quanto)));
    }
    if (!testo) return std::unexpected(std::move(testo.error()).contesto(fmt::format("leggo quello che ha scritto {}", nome)));
    u.testo = std::move(*testo);
    // The inner value is the program's exit code.
    u.codice = **r;
    return u;
}

}  // namespace piattaforma::comando_di_sistema
