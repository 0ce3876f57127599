#include <tolva_policy/pulizia.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <ostream>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/utf8.hpp>

namespace tolva_policy {

namespace fs = std::filesystem;
using comune::Errore;

namespace {

std::string testo_errore(int err) { return comune::errore_da_errno(err).testo(); }

bool non_trovato(int err) { return comune::non_trovato(comune::errore_da_errno(err)); }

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

void togli_voce(const fs::path& percorso, std::vector<std::string>& fallimenti, std::ostream& out) {
    if (::unlink(percorso.c_str()) == 0) {
        out << fmt::format("tolva-policy: via {}\n", percorso.string());
    } else if (!non_trovato(errno)) {
        fallimenti.push_back(fmt::format("{} resta ({})", percorso.string(), testo_errore(errno)));
    }
}

void togli_albero(const fs::path& cartella, std::vector<std::string>& fallimenti, std::ostream& out) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(cartella.c_str()), ::closedir);
    if (!dir) {
        if (!non_trovato(errno))
            fallimenti.push_back(fmt::format("{} non si legge ({})", cartella.string(), testo_errore(errno)));
        return;
    }
    struct stat st_cartella {};
    const bool dev_noto = ::fstat(::dirfd(dir.get()), &st_cartella) == 0;
    for (;;) {
        errno = 0;
        const dirent* voce = ::readdir(dir.get());
        if (!voce) {
            if (errno != 0)
                fallimenti.push_back(fmt::format("una voce di {} non si legge ({})", cartella.string(), testo_errore(errno)));
            break;
        }
        const std::string nome = voce->d_name;
        if (nome == "." || nome == "..") continue;
        const fs::path percorso = cartella / nome;
        struct stat st {};
        if (::lstat(percorso.c_str(), &st) != 0) {
            fallimenti.push_back(fmt::format("{} non si guarda ({})", percorso.string(), testo_errore(errno)));
            continue;
        }
        // A mount point leads to another file system, like a junction: it is a link here.
        const bool montaggio = S_ISDIR(st.st_mode) && dev_noto && st.st_dev != st_cartella.st_dev;
        if (S_ISLNK(st.st_mode) || montaggio) {
            if (::unlink(percorso.c_str()) == 0 || ::rmdir(percorso.c_str()) == 0) {
                out << fmt::format("tolva-policy: via il collegamento {}\n", percorso.string());
            } else {
                fallimenti.push_back(fmt::format("il collegamento {} resta ({})", percorso.string(), testo_errore(errno)));
            }
        } else if (S_ISDIR(st.st_mode)) {
            togli_albero(percorso, fallimenti, out);
        } else {
            togli_voce(percorso, fallimenti, out);
        }
    }
    dir.reset();
    if (::rmdir(cartella.c_str()) == 0) {
        out << fmt::format("tolva-policy: via {}\n", cartella.string());
    } else if (!non_trovato(errno)) {
        fallimenti.push_back(fmt::format("{} resta ({})", cartella.string(), testo_errore(errno)));
    }
}

comune::Risultato<void> pulisci_dati(std::string_view argomento, std::ostream& out) {
    std::string_view testo = comune::utf8::taglia_spazi(argomento);
    if (testo.ends_with('"')) {
        out << "tolva-policy: l'argomento finisce con una virgoletta (la barra di [DATADIR] prima della virgoletta che "
               "chiude): la tolgo. Nel wxs si scrive \"[DATADIR]\\\"\n";
        testo = comune::utf8::taglia_spazi_fine(testo.substr(0, testo.size() - 1));
    }
    if (testo.empty()) return rifiuto("manca la cartella: si scrive `tolva-policy pulisci-dati \"<cartella dei dati>\"`");

    const std::string citato = fmt::format("\"{}\"", testo);
    const Componenti c = componenti(testo);
    if (!c.radice)
        return rifiuto(citato + " non è un percorso assoluto: da un'azione differita dell'MSI un percorso relativo punta "
                                "a una cartella che non è quella che si crede, e qui si cancella");
    if (c.nomi.empty() || c.nomi.back() == "..")
        return rifiuto(citato + " è una radice (o non ha un ultimo pezzo con un nome): qui dentro non si cancella niente");
    const std::string ultimo = comune::utf8::ripulito(c.nomi.back());
    if (!comune::utf8::uguali_ascii_senza_maiuscole(ultimo, NOME_CARTELLA_DATI))
        return rifiuto(fmt::format("{} non finisce in \"{}\" ma in \"{}\": questo comando pulisce solo la cartella dati "
                                   "di Tolva Darevuv",
                                   citato, NOME_CARTELLA_DATI, ultimo));

    fs::path cartella = "/";
    for (const auto& nome : c.nomi) cartella /= nome;

    // The data folder itself must not be a link: deleting through it would clean another folder.
    struct stat st {};
    if (::lstat(cartella.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return rifiuto(fmt::format("{} è un collegamento: qui si pulisce solo la cartella vera, non quella a cui punta",
                                   cartella.string()));
    if (::stat(cartella.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        out << fmt::format("tolva-policy: {} non c'è (o non è una cartella): niente da pulire\n", cartella.string());
        return {};
    }

    std::vector<std::string> fallimenti;
    const fs::path aggiornamenti = cartella / "aggiornamenti";
    // A link in place of the update folder is removed itself; its target is never entered.
    if (::lstat(aggiornamenti.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (::unlink(aggiornamenti.c_str()) == 0)
            out << fmt::format("tolva-policy: via il collegamento {}\n", aggiornamenti.string());
        else
            fallimenti.push_back(fmt::format("il collegamento {} resta ({})", aggiornamenti.string(), testo_errore(errno)));
    } else {
        togli_albero(aggiornamenti, fallimenti, out);
    }
    for (const char* nome : {"policy.toml", "telemetria.toml", "device-id", "verifica-fatta"})
        togli_voce(cartella / nome, fallimenti, out);

    for (const auto& f : fallimenti) out << "tolva-policy: " << f << "\n";
    out << fmt::format("tolva-policy: pulizia di {} finita, {} cose non tolte. log\\ e telemetria\\ restano, com'è "
                       "dichiarato\n",
                       cartella.string(), fallimenti.size());
    return {};
}

}  // namespace tolva_policy
