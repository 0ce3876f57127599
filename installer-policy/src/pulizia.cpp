/*
 * Carries out the uninstall cleanup of the data folder. pulisci_dati refuses any argument that is
 * not an absolute path ending in the data folder name, and refuses a data folder that is itself a
 * link. Past those checks it always returns success and lists on out what it could not remove.
 * Removal works through open folder handles from the platform file layer. togli_albero_in opens
 * each child through its parent, removes links and mount points as entries without entering them,
 * and removes a folder only after its contents. A not-found error never counts as a failure, since
 * what is gone needs no removing.
 */
#include <tolva_policy/pulizia.hpp>

#include <ostream>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/file.hpp>

namespace tolva_policy {

namespace fs = std::filesystem;
using comune::Errore;
namespace file = piattaforma::file;

namespace {

// Turns a plain message into an error result; every refusal in pulisci_dati uses it.
std::unexpected<Errore> rifiuto(std::string messaggio) { return std::unexpected(Errore(std::move(messaggio))); }

struct Componenti {
    bool radice = false;
    std::vector<std::string> nomi;  // "." gone, ".." kept
};

// The path's components: the root separator, then names; repeated separators and "." disappear.
Componenti componenti(std::string_view testo) {
    Componenti c;
    c.radice = testo.starts_with('/');
    std::size_t inizio = 0;
    // The test is <= so the piece after the last separator is still read; once no '/' is left,
    // fine is the size and inizio lands one past it, ending the loop.
    while (inizio <= testo.size()) {
        auto fine = testo.find('/', inizio);
        if (fine == std::string_view::npos) fine = testo.size();
        const auto nome = testo.substr(inizio, fine - inizio);
        if (!nome.empty() && nome != ".") c.nomi.emplace_back(nome);
        inizio = fine + 1;
    }
    return c;
}

}  // namespace

namespace {

// A mount point leads to another file system, or to the same one elsewhere (a bind mount), like a
// junction: it is a link here.
bool altro_montaggio(const file::Info& figlia, const file::Info& padre) {
    // Either a different device or a different mount id counts, so a bind mount on the same device
    // is still caught.
    return figlia.dispositivo != padre.dispositivo || figlia.montaggio != padre.montaggio;
}

// cartella is true only for a mount point that opened as a folder; a link is passed false. The
// target is never opened either way.
void togli_collegamento(const file::Cartella& padre, const std::string& nome, bool cartella,
                        std::vector<std::string>& fallimenti, std::ostream& out) {
    const fs::path percorso = padre.percorso() / nome;
    // An entry already gone is not a failure; any other error is collected rather than returned,
    // so the walk goes on.
    if (auto r = padre.togli(nome, cartella)) {
        out << fmt::format("tolva-policy: via il collegamento {}\n", percorso.string());
    } else if (!comune::non_trovato(r.error())) {
        fallimenti.push_back(fmt::format("il collegamento {} resta ({})", percorso.string(), r.error().testo()));
    }
}

void togli_nella(const file::Cartella& padre, const std::string& nome, std::vector<std::string>& fallimenti,
                 std::ostream& out) {
    const fs::path percorso = padre.percorso() / nome;
    if (auto r = padre.togli(nome, false)) {
        out << fmt::format("tolva-policy: via {}\n", percorso.string());
    } else if (!comune::non_trovato(r.error())) {
        fallimenti.push_back(fmt::format("{} resta ({})", percorso.string(), r.error().testo()));
    }
}

// The folder `nome` inside `padre`, depth first. Every step goes through the open folder: a
// folder swapped for a link during the walk is never entered, only removed as a link.
void togli_albero_in(const file::Cartella& padre, const std::string& nome, std::vector<std::string>& fallimenti,
                     std::ostream& out) {
    const fs::path percorso = padre.percorso() / nome;
    // Opened through the parent handle. On failure the path is looked at again, so that a link put
    // here is removed as an entry instead of being counted as a failure.
    auto cartella = padre.apri_figlia(nome);
    if (!cartella) {
        const auto ora = file::guarda(percorso).tipo;
        if (ora == file::Tipo::Collegamento) return togli_collegamento(padre, nome, false, fallimenti, out);
        if (!comune::non_trovato(cartella.error()))
            fallimenti.push_back(fmt::format("{} non si legge ({})", percorso.string(), cartella.error().testo()));
        return;
    }
    // Compared with the parent's info, so a mount point is removed as an entry and the other file
    // system is never walked.
    if (altro_montaggio(cartella->info(), padre.info())) return togli_collegamento(padre, nome, true, fallimenti, out);
    auto voci = cartella->voci();
    if (!voci) {
        // Not listed at all: its contents and the folder stay.
        if (!comune::non_trovato(voci.error()))
            fallimenti.push_back(fmt::format("{} non si legge ({})", percorso.string(), voci.error().testo()));
        return;
    }
    for (const auto& voce : *voci) {
        if (voce.errore) {
            // An entry gone since the listing was already removed by someone else.
            if (comune::non_trovato(*voce.errore)) continue;
            if (voce.nome.empty())
                fallimenti.push_back(
                    fmt::format("una voce di {} non si legge ({})", percorso.string(), voce.errore->testo()));
            else
                fallimenti.push_back(
                    fmt::format("{} non si guarda ({})", (percorso / voce.nome).string(), voce.errore->testo()));
            continue;
        }
        switch (voce.info.tipo) {
            case file::Tipo::Nessuno: break;
            case file::Tipo::Collegamento: togli_collegamento(*cartella, voce.nome, false, fallimenti, out); break;
            // Recurses through the open child handle, so each level is reached from the one above
            // it and never by path.
            case file::Tipo::Cartella: togli_albero_in(*cartella, voce.nome, fallimenti, out); break;
            default: togli_nella(*cartella, voce.nome, fallimenti, out); break;
        }
    }
    // Tried even when some children stayed; its error, unless it is not-found, is recorded like
    // theirs.
    if (auto r = padre.togli(nome, true)) {
        out << fmt::format("tolva-policy: via {}\n", percorso.string());
    } else if (!comune::non_trovato(r.error())) {
        fallimenti.push_back(fmt::format("{} resta ({})", percorso.string(), r.error().testo()));
    }
}

// A temporary of one of the four files: a unique one as the file layer names it, or the policy's
// fixed "policy.toml.nuovo" of a write interrupted by an earlier version.
bool e_temporaneo_dei_file_tolti(std::string_view nome) {
    if (nome == "policy.toml.nuovo" || file::processo_del_temporaneo(nome, "policy.toml", "policy.toml.nuovo")) return true;
    for (const char* f : {"policy.toml", "telemetria.toml", "device-id", "verifica-fatta"})
        if (file::processo_del_temporaneo(nome, f)) return true;
    return false;
}

}  // namespace

void togli_voce(const fs::path& percorso, std::vector<std::string>& fallimenti, std::ostream& out) {
    // When nothing is there, nothing is printed or recorded.
    if (file::guarda(percorso).tipo == file::Tipo::Nessuno) return;
    if (auto r = file::togli_file(percorso)) {
        out << fmt::format("tolva-policy: via {}\n", percorso.string());
    } else if (!comune::non_trovato(r.error())) {
        fallimenti.push_back(fmt::format("{} resta ({})", percorso.string(), r.error().testo()));
    }
}

void togli_albero(const fs::path& cartella, std::vector<std::string>& fallimenti, std::ostream& out) {
    // A bare name has no parent path, so its parent is the current folder.
    auto padre = file::Cartella::apri(cartella.has_parent_path() ? cartella.parent_path() : fs::path("."));
    if (!padre) {
        if (!comune::non_trovato(padre.error()))
            fallimenti.push_back(fmt::format("{} non si legge ({})", cartella.string(), padre.error().testo()));
        return;
    }
    // Only the last component is passed down, so the tree is reached through the parent handle
    // like every deeper level.
    togli_albero_in(*padre, cartella.filename().string(), fallimenti, out);
}

comune::Risultato<void> pulisci_dati(std::string_view argomento, std::ostream& out) {
    std::string_view testo = comune::utf8::taglia_spazi(argomento);
    // Example: the argument /srv/D/" (with D the data folder name) loses its final quote and the
    // spaces before it, and componenti then gives {"srv", D}.
    if (testo.ends_with('"')) {
        out << "tolva-policy: l'argomento finisce con una virgoletta (la barra di [DATADIR] prima della virgoletta che "
               "chiude): la tolgo. Nel wxs si scrive \"[DATADIR]\\\"\n";
        testo = comune::utf8::taglia_spazi_fine(testo.substr(0, testo.size() - 1));
    }
    // Reached for an empty argument, an all-space argument, and one that was only a quote.
    if (testo.empty()) return rifiuto("manca la cartella: si scrive `tolva-policy pulisci-dati \"<cartella dei dati>\"`");

    const std::string citato = fmt::format("\"{}\"", testo);
    const Componenti c = componenti(testo);
    // Only a leading '/' counts as absolute.
    if (!c.radice)
        return rifiuto(citato + " non è un percorso assoluto: da un'azione differita dell'MSI un percorso relativo punta "
                                "a una cartella che non è quella che si crede, e qui si cancella");
    // Example: "/" has no names, and "/srv/D/.." ends in ".."; both are refused before the name
    // check.
    if (c.nomi.empty() || c.nomi.back() == "..")
        return rifiuto(citato + " è una radice (o non ha un ultimo pezzo con un nome): qui dentro non si cancella niente");
    // Compared ignoring ASCII case, so a last component that differs only in letter case passes.
    const std::string ultimo = comune::utf8::ripulito(c.nomi.back());
    if (!comune::utf8::uguali_ascii_senza_maiuscole(ultimo, NOME_CARTELLA_DATI))
        return rifiuto(fmt::format("{} non finisce in \"{}\" ma in \"{}\": questo comando pulisce solo la cartella dati "
                                   "di Tolva Darevuv",
                                   citato, NOME_CARTELLA_DATI, ultimo));

    // Rebuilt from the parsed names, so repeated separators, "." and a trailing '/' are gone
    // before the link check.
    fs::path cartella = "/";
    for (const auto& nome : c.nomi) cartella /= nome;

    // The data folder itself must not be a link: deleting through it would clean another folder.
    if (file::guarda(cartella).tipo == file::Tipo::Collegamento)
        return rifiuto(fmt::format("{} è un collegamento: qui si pulisce solo la cartella vera, non quella a cui punta",
                                   cartella.string()));
    // A folder that cannot be opened, for whatever reason, is reported as nothing to clean, and
    // the command succeeds.
    auto aperta = file::Cartella::apri(cartella);
    if (!aperta) {
        out << fmt::format("tolva-policy: {} non c'è (o non è una cartella): niente da pulire\n", cartella.string());
        return {};
    }

    std::vector<std::string> fallimenti;
    // A link in place of the update folder is removed itself; its target is never entered.
    switch (file::guarda(cartella / "aggiornamenti").tipo) {
        case file::Tipo::Nessuno: break;
        case file::Tipo::Cartella: togli_albero_in(*aperta, "aggiornamenti", fallimenti, out); break;
        case file::Tipo::Collegamento: togli_collegamento(*aperta, "aggiornamenti", false, fallimenti, out); break;
        default: togli_nella(*aperta, "aggiornamenti", fallimenti, out); break;
    }
    // Each of the four files is looked at first, so a missing one prints nothing; the rest are
    // removed as entries of the open data folder.
    for (const char* nome : {"policy.toml", "telemetria.toml", "device-id", "verifica-fatta"})
        if (file::guarda(cartella / nome).tipo != file::Tipo::Nessuno) togli_nella(*aperta, nome, fallimenti, out);
    // Temporaries of those files left by a writer stopped midway go with them.
    if (auto voci = aperta->voci()) {
        for (const auto& voce : *voci) {
            if (voce.info.tipo == file::Tipo::Cartella) continue;
            if (e_temporaneo_dei_file_tolti(voce.nome)) togli_nella(*aperta, voce.nome, fallimenti, out);
        }
    }

    // Failures are printed to out rather than returned, so past validation the command exits 0.
    for (const auto& f : fallimenti) out << "tolva-policy: " << f << "\n";
    out << fmt::format("tolva-policy: pulizia di {} finita, {} cose non tolte. log\\ e telemetria\\ restano, com'è "
                       "dichiarato\n",
                       cartella.string(), fallimenti.size());
    return {};
}

}  // namespace tolva_policy
