/*
 * Thin wrappers over the platform file layer: reading a whole file up to a size limit, writing a
 * whole file with mode 0644, and turning an errno value into an Errore.
 */
#include <agent_telemetria/file_io.hpp>

#include <comune/errore_os.hpp>
#include <piattaforma/file.hpp>

namespace agent_telemetria::file_io {

namespace file = piattaforma::file;

comune::Risultato<std::string> leggi_tutto(const std::filesystem::path& p, std::size_t massimo) { return file::leggi(p, massimo); }

comune::Risultato<void> scrivi_tutto(const std::filesystem::path& p, std::string_view dati) {
    // The file is synced before it is closed, so a success means the bytes reached the disk.
    auto d = file::apri_per_scrivere(p, 0644);
    if (!d) return std::unexpected(std::move(d.error()));
    if (auto r = file::scrivi_tutto(*d, dati); !r) return r;
    if (auto r = file::sincronizza(*d); !r) return r;
    return d->chiudi();
}

comune::Errore errore(int err) { return comune::errore_da_errno(err); }

}  // namespace agent_telemetria::file_io
