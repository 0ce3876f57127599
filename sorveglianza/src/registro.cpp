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
        // Only the newer half is read, from the end; a log that grew far past the limit (an older
        // writer, a copy put there) keeps half the limit, so it is never read whole.
        const std::uint64_t tenere = info.dimensione <= 2 * LIMITE_REGISTRO ? info.dimensione - info.dimensione / 2 : LIMITE_REGISTRO / 2;
        if (auto meta = file::leggi_coda(percorso_, static_cast<std::size_t>(tenere))) {
            const std::size_t a_capo = meta->find('\n');
            const std::size_t taglio = a_capo == std::string::npos ? 0 : a_capo + 1;
            (void)file::sostituisci(percorso_,
                                    fmt::format("{} sorveglianza: [il registro passava 1 MB: la meta' piu' vecchia e' stata tolta]\n",
                                                aggiornamenti_core::ora_iso(orologio_())) +
                                        meta->substr(taglio));
        }
    }
    // Appended, never through a link planted at the log's name.
    (void)file::crea_cartelle(percorso_.parent_path(), 0755);
    if (auto d = file::apri_per_scrivere(percorso_, 0644, file::Apertura::Accoda)) (void)file::scrivi_tutto(*d, riga);
}

}  // namespace sorveglia
