#include <sorveglianza/registro.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include <aggiornamenti_core/tempo.hpp>

namespace sorveglia {

namespace fs = std::filesystem;

Registro::Registro(fs::path percorso, bool eco, std::function<std::uint64_t()> orologio)
    : percorso_(std::move(percorso)), eco_(eco), orologio_(orologio ? std::move(orologio) : aggiornamenti_core::ora_ms) {}

void Registro::scrivi(std::string_view messaggio) const {
    const std::string riga = fmt::format("{} sorveglianza: {}\n", aggiornamenti_core::ora_iso(orologio_()), messaggio);
    if (eco_) {
        std::fwrite(riga.data(), 1, riga.size(), stderr);
        std::fflush(stderr);
    }
    std::error_code ec;
    const auto dimensione = fs::file_size(percorso_, ec);
    if (!ec && dimensione > LIMITE_REGISTRO) {
        std::ifstream in(percorso_, std::ios::binary);
        const std::string tutto{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.good() || in.eof()) {
            const std::size_t meta = tutto.size() / 2;
            const std::size_t a_capo = tutto.find('\n', meta);
            const std::size_t taglio = a_capo == std::string::npos ? meta : a_capo + 1;
            std::ofstream out(percorso_, std::ios::binary | std::ios::trunc);
            out << fmt::format("{} sorveglianza: [il registro passava 1 MB: la meta' piu' vecchia e' stata tolta]\n",
                               aggiornamenti_core::ora_iso(orologio_()))
                << std::string_view(tutto).substr(taglio);
        }
    }
    fs::create_directories(percorso_.parent_path(), ec);
    std::ofstream(percorso_, std::ios::binary | std::ios::app) << riga;
}

}  // namespace sorveglia
