// msiexec.exe on this system: installs a real MSI package silently. It reads the package's
// properties with msiinfo, removes the products of the same UpgradeCode (a major upgrade, so an
// older package put back by a rollback replaces the newer one), lays down the payload with
// msiextract, records the product in the registry store and holds the installer's mutex meanwhile.
// After a successful install it starts the registered services whose program it laid down.
// Exit codes are Windows Installer's: 0, 1603, 1618, 1619, 1639.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <comune/tempo.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/installatore.hpp>
#include <piattaforma/processo.hpp>
#include <piattaforma/servizi.hpp>

namespace fs = std::filesystem;
namespace inst = piattaforma::installatore;
namespace proc = piattaforma::processo;

namespace {

constexpr std::uint32_t RIUSCITO = 0;
constexpr std::uint32_t ERRORE_FATALE = 1603;
constexpr std::uint32_t GIA_IN_CORSO = 1618;
constexpr std::uint32_t PACCHETTO_NON_APRIBILE = 1619;
constexpr std::uint32_t RIGA_NON_VALIDA = 1639;
// What an msitools program prints about one package: its properties or its file list.
constexpr std::size_t LIMITE_USCITA_MSITOOLS = 16 * 1024 * 1024;

struct Richiesta {
    fs::path pacchetto;
    std::optional<fs::path> registro;
    std::map<std::string, std::string> proprieta;
};

std::string minuscolo(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::optional<Richiesta> leggi_riga(int argc, char** argv) {
    Richiesta r;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string m = minuscolo(a);
        if ((m == "/i" || m == "-i") && i + 1 < argc) r.pacchetto = argv[++i];
        else if (m == "/qn" || m == "/quiet" || m == "/norestart") continue;
        else if ((m.starts_with("/l") || m.starts_with("-l")) && i + 1 < argc) r.registro = argv[++i];
        else if (const auto uguale = a.find('='); uguale != std::string::npos && uguale > 0 && a[0] != '/')
            r.proprieta[a.substr(0, uguale)] = a.substr(uguale + 1);
        else return std::nullopt;
    }
    if (r.pacchetto.empty()) return std::nullopt;
    return r;
}

// The verbose log, UTF-16LE with its byte-order mark as Windows Installer writes it. It is opened
// as the layer opens a file for writing (a regular file only, never a wait on a FIFO, no link
// followed); a log that cannot be opened or written is said once on standard error, and the
// install goes on without it.
class Registro {
public:
    explicit Registro(std::optional<fs::path> p) : percorso_(std::move(p)) {
        if (!percorso_) return;
        std::error_code ec;
        fs::create_directories(percorso_->parent_path(), ec);
        auto d = piattaforma::file::apri_per_scrivere(*percorso_, 0644);
        if (!d) {
            senza_log(d.error());
            return;
        }
        file_ = std::move(*d);
        scrivi("\xFF\xFE");
    }
    void riga(const std::string& testo) {
        std::fputs(("msiexec: " + testo + "\n").c_str(), stderr);
        if (!file_.valido()) return;
        std::string byte;
        const std::string t = fmt::format("MSI (s) [{}]: {}\r\n", comune::ts_iso(comune::ora_ms()), testo);
        for (std::size_t pos = 0; pos < t.size();) {
            char32_t c = comune::utf8::prossimo(t, pos);
            const auto unita = [&](char32_t u) {
                byte.push_back(static_cast<char>(u & 0xFF));
                byte.push_back(static_cast<char>(u >> 8));
            };
            if (c < 0x10000) unita(c);
            else unita(0xD800 + ((c - 0x10000) >> 10)), unita(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        scrivi(byte);
    }

private:
    void scrivi(std::string_view byte) {
        if (auto r = piattaforma::file::scrivi_tutto(file_, byte); !r) {
            senza_log(r.error());
            file_ = {};
        }
    }
    void senza_log(const comune::Errore& e) const {
        std::fputs(fmt::format("msiexec: il log {} non si scrive ({}): continuo senza log\n", percorso_->string(), e.testo()).c_str(),
                   stderr);
    }
    std::optional<fs::path> percorso_;
    piattaforma::file::Descrittore file_;
};

fs::path strumento(const char* nome) {
    for (const char* cartella : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const fs::path p = fs::path(cartella) / nome;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return fs::path("/usr/bin") / nome;
}

// Runs an msitools program and returns what it printed, or nothing when it failed.
std::optional<std::string> esegui(const char* programma, std::vector<std::string> argomenti) {
    std::string modello = (piattaforma::ambiente::cartella_temporanea() / "tolva-msiexec-XXXXXX").string();
    const int fd = ::mkostemp(modello.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    proc::Comando c;
    c.programma = strumento(programma);
    c.argomenti = std::move(argomenti);
    c.uscita = modello;
    const auto r = proc::esegui_e_aspetta(c, std::chrono::minutes(5), std::chrono::milliseconds(10));
    auto uscita = piattaforma::file::leggi(modello, LIMITE_USCITA_MSITOOLS);
    ::unlink(modello.c_str());
    if (!r || !*r || **r != 0 || !uscita) return std::nullopt;
    return std::move(*uscita);
}

// The first four bytes of an extracted file (fewer when shorter, none when it is not a regular
// file): only its start is read, never the whole program.
std::string inizio_del_file(const fs::path& file) {
    piattaforma::file::Descrittore d(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (!d.valido()) return {};
    const auto info = piattaforma::file::guarda(d);
    if (!info || info->tipo != piattaforma::file::Tipo::File) return {};
    char testa[4] = {};
    const ssize_t n = ::pread(d.nativo(), testa, sizeof testa, 0);
    return n > 0 ? std::string(testa, static_cast<std::size_t>(n)) : std::string();
}

std::map<std::string, std::string> proprieta_del_pacchetto(const fs::path& msi) {
    std::map<std::string, std::string> out;
    const auto testo = esegui("msiinfo", {"export", msi.string(), "Property"});
    if (!testo) return out;
    std::istringstream in(*testo);
    for (std::string riga; std::getline(in, riga);) {
        if (!riga.empty() && riga.back() == '\r') riga.pop_back();
        const auto tab = riga.find('\t');
        if (tab != std::string::npos) out[riga.substr(0, tab)] = riga.substr(tab + 1);
    }
    return out;
}

// The registered services whose program is one of these files (relative to the program folder).
std::vector<std::string> servizi_dei_file(const fs::path& destinazione, const std::vector<std::string>& file) {
    namespace srv = piattaforma::servizi;
    std::set<fs::path> posati;
    std::set<std::string> nomi;
    for (const auto& relativo : file) {
        std::error_code ec;
        const fs::path p = destinazione / relativo;
        posati.insert(fs::weakly_canonical(p, ec));
        // Where systemd holds the service, its unit is named after the program. The name comes from
        // the package: only a plain unit name goes to systemctl, never one it would read as an option.
        const std::string stem = p.stem().string();
        const bool semplice = !stem.empty() && stem[0] != '-' && std::all_of(stem.begin(), stem.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '@' || c == ':';
        });
        if (semplice && ::access(p.c_str(), X_OK) == 0) nomi.insert(stem);
    }
    for (auto& n : srv::registrati_nel_livello()) nomi.insert(std::move(n));
    std::vector<std::string> trovati;
    for (const auto& nome : nomi) {
        const auto programma = srv::programma(nome);
        if (!programma) continue;
        std::error_code ec;
        if (!programma->empty() && posati.contains(fs::weakly_canonical(*programma, ec))) trovati.push_back(nome);
    }
    return trovati;
}

// The package's service stop: a running service whose program the install replaces or removes is
// stopped first, as the real package's service control does before its files are touched. The
// names of the services stopped, or nothing when one would not stop (the install then fails).
constexpr std::chrono::seconds LIMITE_ARRESTO{30};
std::optional<std::vector<std::string>> ferma_servizi(const std::vector<std::string>& nomi, Registro& registro) {
    namespace srv = piattaforma::servizi;
    std::vector<std::string> fermati;
    for (const auto& nome : nomi) {
        const auto a = srv::ferma(nome, LIMITE_ARRESTO);
        if (a) {
            registro.riga(fmt::format("StopServices: fermato il servizio {}.", nome));
            fermati.push_back(nome);
        } else if (a.error().codice() != srv::ERROR_SERVICE_NOT_ACTIVE) {
            registro.riga(fmt::format("Note: 1: 1921 2: {}: il servizio non si ferma: {}", nome, a.error().testo()));
            for (const auto& f : fermati) (void)srv::avvia(f);
            return std::nullopt;
        }
    }
    return fermati;
}

// The package's service start: every registered service whose program is one of the files this
// install laid down starts, as the real package's service control does after its files are in
// place. Only the package's own services are started; a start that fails is a log line and the
// install stays a success.
void avvia_servizi(const std::vector<std::string>& nomi, Registro& registro) {
    namespace srv = piattaforma::servizi;
    for (const auto& nome : nomi) {
        if (auto a = srv::avvia(nome); a) registro.riga(fmt::format("StartServices: avviato il servizio {}.", nome));
        else if (a.error().codice() == srv::ERROR_SERVICE_ALREADY_RUNNING)
            registro.riga(fmt::format("StartServices: il servizio {} e' gia' in esecuzione.", nome));
        else registro.riga(fmt::format("Note: 1: 1920 2: {}: il servizio non si avvia: {}", nome, a.error().testo()));
    }
}

// For tests only: with TOLVA_PROVA_MSIEXEC_VIA set, the install waits (at most a minute) between
// stopping the services and moving the files until that file exists, so that a test can act then;
// "<file>.in-attesa" tells the test that the services are stopped and the wait has begun.
void aspetta_il_via_delle_prove() {
    const char* via = std::getenv("TOLVA_PROVA_MSIEXEC_VIA");
    if (!via || !*via) return;
    { std::ofstream(std::string(via) + ".in-attesa"); }
    for (const auto fine = std::chrono::steady_clock::now() + std::chrono::minutes(1); std::chrono::steady_clock::now() < fine;) {
        std::error_code ec;
        if (fs::exists(via, ec)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::uint32_t installa(const Richiesta& r, Registro& registro) {
    std::error_code ec;
    if (!fs::is_regular_file(r.pacchetto, ec)) {
        registro.riga(fmt::format("Note: 1: 1309 2: 2 3: {}: il pacchetto non si apre", r.pacchetto.string()));
        return PACCHETTO_NON_APRIBILE;
    }
    const auto prop = proprieta_del_pacchetto(r.pacchetto);
    const auto valore = [&](const char* k) {
        const auto it = prop.find(k);
        return it == prop.end() ? std::string() : it->second;
    };
    inst::Prodotto nuovo{.codice = valore("ProductCode"),
                         .codice_aggiornamento = valore("UpgradeCode"),
                         .nome = valore("ProductName"),
                         .versione = valore("ProductVersion"),
                         .produttore = valore("Manufacturer"),
                         .file = {}};
    if (nuovo.codice.empty() || nuovo.versione.empty()) {
        registro.riga(fmt::format("Note: 1: 2203 2: {}: non e' un pacchetto di Windows Installer", r.pacchetto.string()));
        return PACCHETTO_NON_APRIBILE;
    }
    for (const auto& [k, v] : r.proprieta) registro.riga(fmt::format("PROPERTY CHANGE: Adding {} property. Its value is '{}'.", k, v));
    registro.riga(fmt::format("Product: {} -- versione {}, UpgradeCode {}", nuovo.nome, nuovo.versione, nuovo.codice_aggiornamento));

    // Like the real installer, a failure anywhere leaves the products that were installed: the
    // new files are laid out aside first, the old ones are set aside until the new are in place.
    const fs::path destinazione = inst::cartella_programmi();
    fs::create_directories(destinazione, ec);
    const auto nuova_cartella = [&](const char* nome) -> std::optional<fs::path> {
        std::string modello = (destinazione / fmt::format(".msiexec-{}-XXXXXX", nome)).string();
        if (!::mkdtemp(modello.data())) return std::nullopt;
        return fs::path(modello);
    };
    const auto appoggio = nuova_cartella("nuovo");
    const auto riserva = nuova_cartella("vecchio");
    struct Pulizia {
        std::optional<fs::path> a, b;
        ~Pulizia() {
            std::error_code e;
            if (a) fs::remove_all(*a, e);
            if (b) fs::remove_all(*b, e);
        }
    } pulizia{appoggio, riserva};
    if (!appoggio || !riserva) {
        registro.riga("Product: " + nuovo.nome + " -- Installation failed. Non creo le cartelle di lavoro in " + destinazione.string());
        return ERRORE_FATALE;
    }
    const auto estratti = esegui("msiextract", {"-C", appoggio->string(), r.pacchetto.string()});
    if (!estratti) {
        registro.riga("Product: " + nuovo.nome + " -- Installation failed. msiextract non ha estratto i file.");
        return ERRORE_FATALE;
    }
    std::istringstream in(*estratti);
    for (std::string riga; std::getline(in, riga);)
        if (!riga.empty()) nuovo.file.push_back(riga);
    // A package carries no file modes: programs (ELF or script) become runnable, as any .exe is.
    for (const auto& relativo : nuovo.file) {
        const fs::path file = *appoggio / relativo;
        const std::string t = inizio_del_file(file);
        if (t == "\x7f" "ELF" || t.starts_with("#!"))
            fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
    }

    // A major upgrade: whatever shares the UpgradeCode goes, and the same product code too. A
    // record that cannot be read fails the install: taken for no product, it would stay
    // registered beside the new one, its files left behind.
    const auto illeggibile = [&](const comune::Errore& e) {
        registro.riga(fmt::format("Product: {} -- Installation failed. Non leggo i prodotti installati: {}.", nuovo.nome, e.testo()));
        return ERRORE_FATALE;
    };
    std::vector<inst::Prodotto> vecchi;
    const auto aggiungi = [&](std::string_view codice) -> std::optional<comune::Errore> {
        auto p = inst::leggi_prodotto(codice);
        if (!p) {
            if (p.error().codice() == inst::ERROR_UNKNOWN_PRODUCT) return std::nullopt;
            return std::move(p.error());
        }
        if (std::none_of(vecchi.begin(), vecchi.end(), [&](const auto& v) { return v.codice == p->codice; })) vecchi.push_back(std::move(*p));
        return std::nullopt;
    };
    if (!nuovo.codice_aggiornamento.empty()) {
        for (std::uint32_t i = 0;; ++i) {
            auto codice = inst::prodotto_correlato(nuovo.codice_aggiornamento, i);
            if (!codice) {
                if (codice.error().codice() == inst::ERROR_NO_MORE_ITEMS) break;
                return illeggibile(codice.error());
            }
            if (auto e = aggiungi(*codice)) return illeggibile(*e);
        }
    }
    if (auto e = aggiungi(nuovo.codice)) return illeggibile(*e);

    // The services whose programs this install replaces or removes stop before any file moves.
    std::vector<std::string> toccati = nuovo.file;
    for (const auto& p : vecchi) toccati.insert(toccati.end(), p.file.begin(), p.file.end());
    const auto fermati = ferma_servizi(servizi_dei_file(destinazione, toccati), registro);
    if (!fermati) {
        registro.riga("Product: " + nuovo.nome + " -- Installation failed. Un servizio del pacchetto non si ferma.");
        return ERRORE_FATALE;
    }
    aspetta_il_via_delle_prove();

    std::vector<std::pair<fs::path, fs::path>> spostati;  // (from, to), to undo in reverse
    const auto sposta = [&](const fs::path& da, const fs::path& a) {
        std::error_code e;
        if (!fs::exists(fs::symlink_status(da, e))) return true;
        fs::create_directories(a.parent_path(), e);
        fs::rename(da, a, e);
        if (e) return false;
        spostati.emplace_back(da, a);
        return true;
    };
    const auto annulla = [&](const std::string& perche) {
        registro.riga("Product: " + nuovo.nome + " -- Installation failed. " + perche + " Rollback: rimetto i prodotti di prima.");
        for (auto it = spostati.rbegin(); it != spostati.rend(); ++it) {
            std::error_code e;
            fs::rename(it->second, it->first, e);
            if (e) registro.riga(fmt::format("non rimetto {}: {}", it->first.string(), e.message()));
        }
        (void)inst::togli_prodotto(nuovo);
        for (const auto& p : vecchi)
            if (auto reg = inst::registra_prodotto(p); !reg)
                registro.riga(fmt::format("non rimetto il record di {}: {}", p.codice, reg.error().testo()));
        avvia_servizi(*fermati, registro);
        return ERRORE_FATALE;
    };
    for (const auto& p : vecchi) {
        for (const auto& relativo : p.file)
            if (!sposta(destinazione / relativo, *riserva / relativo)) return annulla("Non metto da parte " + relativo + ".");
        if (auto t = inst::togli_prodotto(p); !t) return annulla(fmt::format("Non tolgo il record di {}: {}.", p.codice, t.error().testo()));
        registro.riga(fmt::format("Windows Installer removed the product. Product Name: {}. Product Version: {}.", p.nome, p.versione));
    }
    for (const auto& relativo : nuovo.file)
        if (!sposta(*appoggio / relativo, destinazione / relativo)) return annulla("Non metto al suo posto " + relativo + ".");
    if (auto reg = inst::registra_prodotto(nuovo); !reg) return annulla(reg.error().testo());
    registro.riga(fmt::format("Windows Installer installed the product. Product Name: {}. Product Version: {}. "
                              "Installation success or error status: 0.",
                              nuovo.nome, nuovo.versione));
    // A service started again while the files moved may run the program that was replaced: it stops
    // again, and every service of the package starts on the files now in place.
    const auto servizi = servizi_dei_file(destinazione, nuovo.file);
    (void)ferma_servizi(servizi, registro);
    avvia_servizi(servizi, registro);
    return RIUSCITO;
}

}  // namespace

int main(int argc, char** argv) {
    const auto richiesta = leggi_riga(argc, argv);
    if (!richiesta) {
        std::fputs("msiexec: riga di comando non valida (uso: msiexec.exe /i <pacchetto> [/qn] [/norestart] [/l*v <registro>] "
                   "[PROPRIETA=valore...])\n",
                   stderr);
        return proc::codice_di_uscita(RIGA_NON_VALIDA);
    }
    Registro registro(richiesta->registro);
    registro.riga(fmt::format("=== Registrazione dettagliata avviata: {} ===", richiesta->pacchetto.string()));
    auto blocco = inst::BloccoInstallazione::prendi();
    if (!blocco && blocco.error().codice() == inst::ERROR_INSTALL_ALREADY_RUNNING) {
        registro.riga(fmt::format("Another installation is in progress ({}). Exit status: 1618.", blocco.error().testo()));
        return proc::codice_di_uscita(GIA_IN_CORSO);
    }
    // Any other failure to take the lock is this installation's own, and says why.
    if (!blocco) {
        registro.riga(fmt::format("Installation failed: {}. Exit status: {}.", blocco.error().testo(), ERRORE_FATALE));
        return proc::codice_di_uscita(ERRORE_FATALE);
    }
    const std::uint32_t esito = installa(*richiesta, registro);
    registro.riga(fmt::format("=== Registrazione terminata: esito {} ===", esito));
    return proc::codice_di_uscita(esito);
}
