#include <sorveglianza/registro.hpp>

#include <cstdio>

#include <fmt/format.h>

#include <aggiornamenti_core/tempo.hpp>
#include <piattaforma/file.hpp>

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
    namespace file = piattaforma::file;
    const auto info = file::guarda(percorso_);
    if (info.tipo == file::Tipo::File && info.dimensione > LIMITE_REGISTRO) {
        if (auto tutto = file::leggi(percorso_, 4 * LIMITE_REGISTRO, file::Collegamenti::Rifiuta)) {
            const std::size_t meta = tutto->size() / 2;
            const std::size_t a_capo = tutto->find('\n', meta);
            const std::size_t taglio = a_capo == std::string::npos ? meta : a_capo + 1;
            (void)file::sostituisci(percorso_,
                                    fmt::format("{} sorveglianza: [il registro passava 1 MB: la meta' piu' vecchia e' stata tolta]\n",
                                                aggiornamenti_core::ora_iso(orologio_())) +
                                        tutto->substr(taglio));
        }
    }
    // Appended, never through a link planted at the log's name.
    (void)file::crea_cartelle(percorso_.parent_path(), 0755);
    if (auto d = file::apri_per_scrivere(percorso_, 0644, file::Apertura::Accoda)) (void)file::scrivi_tutto(*d, riga);
}

}  // namespace sorveglia
