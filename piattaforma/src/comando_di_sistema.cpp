#include "comando_di_sistema.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/processo.hpp>

namespace piattaforma::comando_di_sistema {

comune::Risultato<Uscita> esegui(std::string programma, std::vector<std::string> argomenti, std::chrono::milliseconds limite) {
    const auto nome = std::filesystem::path(programma).filename().string();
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
    {
        std::ifstream f(modello, std::ios::binary);
        u.testo.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    ::unlink(modello.c_str());
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) {
        const auto quanto = limite.count() % 1000 == 0 ? fmt::format("{} s", limite.count() / 1000) : fmt::format("{} ms", limite.count());
        return std::unexpected(comune::Errore(fmt::format("{} non ha risposto in {}", nome, quanto)));
    }
    u.codice = **r;
    return u;
}

}  // namespace piattaforma::comando_di_sistema
