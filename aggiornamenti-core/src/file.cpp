#include <aggiornamenti_core/file.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <piattaforma/file.hpp>

#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>

namespace aggiornamenti_core {

namespace fs = std::filesystem;

// The records are a few hundred bytes; stato.json grows by one failure text per refused version,
// which stays far below this after thousands of versions. A larger file is not one of ours.
constexpr std::size_t LIMITE_RECORD = 1024 * 1024;

Risultato<std::string> leggi_record(const fs::path& percorso) { return piattaforma::file::leggi(percorso, LIMITE_RECORD); }

Letto<std::string> leggi_tutto(const fs::path& percorso) {
    // One open, no look beforehand: the agent's housekeeping tick reads a record each time.
    auto testo = leggi_record(percorso);
    if (testo) return std::move(*testo);
    if (comune::non_trovato(testo.error())) return {};
    return std::unexpected(std::move(testo.error()));
}

Risultato<Stato> leggi_stato(const fs::path& dati) {
    auto testo = leggi_tutto(file_stato(dati));
    if (testo.errore()) return std::unexpected(*testo.errore());
    if (!testo) return Stato{};
    auto s = stato_da_testo(*testo);
    return s ? std::move(*s) : Stato{};
}

Letto<Pendente> leggi_pendente(const fs::path& dati) {
    auto testo = leggi_tutto(file_pendente(dati));
    if (testo.errore()) return std::unexpected(*testo.errore());
    if (!testo) return {};
    auto p = pendente_da_testo(*testo);
    if (!p) return {};
    return std::move(*p);
}

Letto<Ultimo> leggi_ultimo(const fs::path& dati) {
    auto testo = leggi_tutto(file_ultimo(dati));
    if (testo.errore()) return std::unexpected(*testo.errore());
    if (!testo) return {};
    auto u = ultimo_da_testo(*testo);
    if (!u) return {};
    return std::move(*u);
}

namespace {

// The record writers of both programs take the update folder's lock: the temporary's name is fixed,
// and a read, a merge and its write must not interleave with another writer's.
Risultato<piattaforma::file::Blocco> blocca_aggiornamenti(const fs::path& cartella) {
    if (auto r = piattaforma::file::crea_cartelle(cartella, 0755); !r)
        return std::unexpected(std::move(r.error()).contesto(fmt::format("creo {}", cartella.string())));
    // An owner-only lock file: anyone who may read the folder could hold a lock on the folder itself.
    auto b = piattaforma::file::blocca(cartella / "record.blocco");
    if (!b) return std::unexpected(std::move(b.error()).contesto(fmt::format("creo {}", cartella.string())));
    return b;
}

// The write itself, under the lock the caller holds.
Risultato<void> scrivi_json_bloccato(const fs::path& destinazione, const Json& record) {
    auto testo = testo_json(record);
    if (!testo) return std::unexpected(std::move(testo.error()));
    fs::path temporaneo = destinazione;
    temporaneo.replace_extension("tmp");
    // The record reaches the disk before it replaces the old one: a power cut leaves one or the other.
    auto scritto = piattaforma::file::sostituisci(destinazione, *testo, {.temporaneo = temporaneo});
    if (scritto) return {};
    const comune::Errore& e = scritto.error();
    const bool rinomina = e.catena().front().starts_with("rinomino ");
    comune::Errore fuori(e.causa(), e.codice());
    if (rinomina) fuori.contesto(fmt::format("rinomino in {}", destinazione.string()));
    else fuori.contesto(fmt::format("scrivo {}", temporaneo.string()));
    return std::unexpected(std::move(fuori));
}

}  // namespace

Risultato<void> scrivi_json_atomico(const fs::path& destinazione, const Json& record) {
    auto blocco = blocca_aggiornamenti(destinazione.parent_path().empty() ? fs::path(".") : destinazione.parent_path());
    if (!blocco) return std::unexpected(std::move(blocco.error()));
    return scrivi_json_bloccato(destinazione, record);
}

Risultato<void> scrivi_stato(const fs::path& dati, const Stato& stato) { return scrivi_json_atomico(file_stato(dati), a_json(stato)); }

namespace {

// What lies at stato.json and is no record: a text that does not parse, a file past the limit, a
// folder, a FIFO. Its bytes may be the only copy of the recorded digests and counts.
bool non_e_un_record(const comune::Errore& e) {
    return e.codice() == comune::ERRORE_PARAMETRO || e.codice() == comune::ERRORE_E_UNA_CARTELLA;
}

// Moves the unreadable record to "stato.json.illeggibile-<ms>" beside it, so that the write that
// follows replaces nothing but a name.
Risultato<fs::path> metti_da_parte(const fs::path& file) {
    const fs::path a_parte = piattaforma::file::con_suffisso(file, fmt::format(".illeggibile-{}", ora_ms()));
    if (auto r = piattaforma::file::rinomina(file, a_parte); !r)
        return std::unexpected(std::move(r.error()).contesto(fmt::format("sposto {} in {}", file.string(), a_parte.string())));
    return a_parte;
}

}  // namespace

Risultato<Stato> aggiorna_stato(const fs::path& dati, const std::function<void(Stato&)>& cambia,
                                const std::function<void(const std::string&)>& avvisa) {
    auto blocco = blocca_aggiornamenti(file_stato(dati).parent_path());
    if (!blocco) return std::unexpected(std::move(blocco.error()));
    const fs::path file = file_stato(dati);
    Stato stato;
    std::optional<std::string> perche;
    if (auto testo = leggi_record(file)) {
        if (auto letto = stato_da_testo(*testo)) stato = std::move(*letto);
        else perche = letto.error().testo();
    } else if (non_e_un_record(testo.error())) {
        perche = testo.error().testo();
    } else if (!comune::non_trovato(testo.error())) {
        // A read that failed says nothing of the content: writing defaults over it would lose it.
        return std::unexpected(std::move(testo.error()).contesto(fmt::format("leggo {}", file.string())));
    }
    if (perche) {
        auto a_parte = metti_da_parte(file);
        if (!a_parte) return std::unexpected(std::move(a_parte.error()));
        const std::string riga = fmt::format("{} non si legge ({}): messo da parte come {}, riparto dai valori di difetto",
                                             file.string(), *perche, a_parte->filename().string());
        if (avvisa) avvisa(riga);
        else comune::registro::warn("aggiornamenti_core", fmt::format("aggiornamenti: {}", riga));
    }
    cambia(stato);
    if (auto r = scrivi_json_bloccato(file_stato(dati), a_json(stato)); !r) return std::unexpected(std::move(r.error()));
    return stato;
}

Risultato<void> scrivi_pendente(const fs::path& dati, const Pendente& pendente) {
    return scrivi_json_atomico(file_pendente(dati), a_json(pendente));
}

Risultato<void> scrivi_ultimo(const fs::path& dati, const Ultimo& ultimo) {
    return scrivi_json_atomico(file_ultimo(dati), a_json(ultimo));
}

void ruota_registro_msiexec(const fs::path& dati, std::string_view versione) {
    const fs::path registro = registro_msiexec(dati, versione);
    std::error_code ec;
    if (!fs::is_regular_file(registro, ec)) return;
    const fs::path precedente = registro_msiexec_precedente(dati, versione);
    fs::remove(precedente, ec);
    fs::rename(registro, precedente, ec);
}

std::vector<std::string> pota_cache(const fs::path& cartella, const std::vector<std::string>& tieni) {
    struct Candidato {
        Versione versione;
        fs::path percorso;
        std::string radice;
    };
    std::vector<Candidato> candidati;
    std::error_code ec;
    fs::directory_iterator it(cartella, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() != ".msi") continue;
        const std::string radice = p.stem().string();
        if (std::find(tieni.begin(), tieni.end(), radice) != tieni.end()) continue;
        const auto v = versione_abc(radice);
        if (!v) continue;
        candidati.push_back({*v, p, radice});
    }
    std::stable_sort(candidati.begin(), candidati.end(),
                     [](const Candidato& x, const Candidato& y) { return x.versione > y.versione; });
    const std::size_t salta = tieni.size() >= 2 ? 0 : 2 - tieni.size();
    std::vector<std::string> tolte;
    for (std::size_t i = salta; i < candidati.size(); ++i) {
        std::error_code e;
        if (fs::remove(candidati[i].percorso, e) && !e) tolte.push_back(candidati[i].radice);
    }
    return tolte;
}

}  // namespace aggiornamenti_core
