#include <piattaforma/sessioni.hpp>

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <charconv>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include <comune/errore_os.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>

#include "comando_di_sistema.hpp"

extern char** environ;

namespace piattaforma::sessioni {

namespace {

constexpr int ERRORE_NO_TOKEN = 1008;

template <class N>
std::optional<N> numero(std::string_view t) {
    N n{};
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc{} || p != t.data() + t.size() || t.empty()) return std::nullopt;
    return n;
}

struct Console {
    std::uint32_t sessione;
    std::optional<uid_t> utente;
    bool bloccata = false;
};

// TOLVA_SESSIONE_CONSOLE, when set: nothing inside for "nessuna" or an unreadable text.
std::optional<std::optional<Console>> console_da_ambiente() {
    auto v = ambiente::variabile("TOLVA_SESSIONE_CONSOLE");
    if (!v) return std::nullopt;
    const auto due_punti = v->find(':');
    if (due_punti == std::string::npos) return std::optional<Console>{};
    auto sessione = numero<std::uint32_t>(std::string_view(*v).substr(0, due_punti));
    if (!sessione || *sessione == 0xFFFFFFFFu) return std::optional<Console>{};
    auto resto = std::string_view(*v).substr(due_punti + 1);
    bool bloccata = false;
    if (const auto altri = resto.find(':'); altri != std::string_view::npos) {
        bloccata = resto.substr(altri + 1) == "bloccata";
        resto = resto.substr(0, altri);
    }
    return std::optional<Console>{Console{*sessione, resto.empty() ? std::nullopt : numero<uid_t>(resto), bloccata}};
}

// logind's LockedHint of a session, as loginctl reads it off the system bus; nothing when it
// cannot be asked. A tool rather than a bus library: the question is rare, and a bus library would
// weigh on the service's memory all the time it idles.
std::optional<bool> bloccata_per_logind(std::uint32_t sessione) {
    auto u = comando_di_sistema::esegui("/usr/bin/loginctl",
                                        {"show-session", std::to_string(sessione), "--property=LockedHint", "--value"},
                                        std::chrono::milliseconds(500));
    if (!u || u->codice != 0) return std::nullopt;
    const auto riga = std::string_view(u->testo).substr(0, u->testo.find('\n'));
    if (riga == "yes") return true;
    if (riga == "no") return false;
    return std::nullopt;
}

// Where logind keeps its state: TOLVA_LOGIND (a stand-in for tests and benchmarks), else /run/systemd.
std::string radice_logind() {
    auto v = ambiente::variabile("TOLVA_LOGIND");
    return v ? *v : std::string("/run/systemd");
}

// A logind state file is a few dozen KEY=value lines.
constexpr std::size_t LIMITE_STATO_LOGIND = 64 * 1024;

// KEY=value from one of logind's state files; nothing when the file cannot be read.
std::optional<std::string> voce_logind(const std::string& file, std::string_view chiave) {
    const auto testo = file::leggi(file, LIMITE_STATO_LOGIND);
    if (!testo) return std::nullopt;
    std::istringstream in(*testo);
    std::string riga;
    while (std::getline(in, riga))
        if (riga.size() > chiave.size() && riga.compare(0, chiave.size(), chiave) == 0 && riga[chiave.size()] == '=')
            return riga.substr(chiave.size() + 1);
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> sessione_console() {
    if (auto c = console_da_ambiente()) {
        if (!*c) return std::nullopt;
        return (*c)->sessione;
    }
    auto attiva = voce_logind(radice_logind() + "/seats/seat0", "ACTIVE");
    if (!attiva) return std::nullopt;
    return numero<std::uint32_t>(*attiva);
}

comune::Risultato<uid_t> utente_della_sessione(std::uint32_t sessione) {
    if (auto c = console_da_ambiente()) {
        if (*c && (*c)->sessione == sessione && (*c)->utente) return *(*c)->utente;
        return std::unexpected(comune::errore_windows(ERRORE_NO_TOKEN));
    }
    const auto file = radice_logind() + "/sessions/" + std::to_string(sessione);
    auto uid = voce_logind(file, "UID");
    auto n = uid ? numero<uid_t>(*uid) : std::nullopt;
    auto classe = voce_logind(file, "CLASS");
    // A greeter's session has a user of its own, but nobody is logged on there.
    if (!n || (classe && *classe == "greeter")) return std::unexpected(comune::errore_windows(ERRORE_NO_TOKEN));
    return *n;
}

bool ha_sessione(uid_t uid) {
    if (auto c = console_da_ambiente(); c && *c && (*c)->utente == uid) return true;
    if (auto elenco = ambiente::variabile("TOLVA_UTENTI_CON_SESSIONE")) {
        std::string_view resto = *elenco;
        while (!resto.empty()) {
            const auto fine = resto.find_first_of(", \t");
            if (numero<uid_t>(resto.substr(0, fine)) == uid) return true;
            if (fine == std::string_view::npos) break;
            resto.remove_prefix(fine + 1);
        }
        return false;
    }
    // logind keeps one state file per session; nothing there (or no logind) means no session.
    const std::string cartella = radice_logind() + "/sessions";
    DIR* dir = ::opendir(cartella.c_str());
    if (!dir) return false;
    bool trovata = false;
    while (const dirent* v = ::readdir(dir)) {
        const std::string nome = v->d_name;
        if (nome.empty() || nome[0] == '.' || nome.find('.') != std::string::npos) continue;  // "*.ref" pipes, dot files
        const std::string file = cartella + "/" + nome;
        const auto di = voce_logind(file, "UID");
        if (!di || numero<uid_t>(*di) != uid) continue;
        // "user" (and its variants); greeters, background jobs (cron) and the user's service manager are not logons.
        const auto classe = voce_logind(file, "CLASS");
        if (!classe || !classe->starts_with("user")) continue;
        if (voce_logind(file, "STATE") == "closing") continue;
        trovata = true;
        break;
    }
    ::closedir(dir);
    return trovata;
}

bool bloccata(std::uint32_t sessione) {
    if (auto c = console_da_ambiente()) return *c && (*c)->sessione == sessione && (*c)->bloccata;
    return bloccata_per_logind(sessione).value_or(false);
}

bool qualcuno_alla_console() {
    const auto console = sessione_console();
    return console && utente_della_sessione(*console).has_value() && !bloccata(*console);
}

uid_t utente_del_processo() { return ::geteuid(); }

struct OsservatoreConsole::Stato {
    int inotify = -1;
    int sveglia = -1;
    std::thread filo;
    ~Stato() {
        if (inotify >= 0) ::close(inotify);
        if (sveglia >= 0) ::close(sveglia);
    }
};

comune::Risultato<std::unique_ptr<OsservatoreConsole>> OsservatoreConsole::avvia(std::function<void()> al_cambio) {
    auto s = std::make_unique<Stato>();
    if (!console_da_ambiente()) {
        // logind rewrites seat0 by renaming a new file over it.
        s->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (s->inotify < 0) return std::unexpected(comune::errore_da_errno(errno));
        const auto cartella = radice_logind() + "/seats";
        if (::inotify_add_watch(s->inotify, cartella.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE) < 0)
            return std::unexpected(comune::errore_da_errno(errno).contesto("osservo " + cartella));
    }
    // The console that the environment names stays what it is for the life of the process:
    // nothing to watch, no thread.
    if (s->inotify < 0) return std::unique_ptr<OsservatoreConsole>(new OsservatoreConsole(std::move(s)));
    s->sveglia = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->sveglia < 0) return std::unexpected(comune::errore_da_errno(errno));
    auto* grezzo = s.get();
    try {
        s->filo = std::thread([grezzo, al_cambio = std::move(al_cambio)] {
            pollfd attese[2] = {{grezzo->sveglia, POLLIN, 0}, {grezzo->inotify, POLLIN, 0}};
            alignas(inotify_event) char buffer[4096];
            for (;;) {
                if (::poll(attese, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (attese[0].revents) return;
                bool cambio = false;
                while (::read(grezzo->inotify, buffer, sizeof buffer) > 0) cambio = true;
                if (cambio) al_cambio();
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(comune::Errore(e.what()));
    }
    return std::unique_ptr<OsservatoreConsole>(new OsservatoreConsole(std::move(s)));
}

OsservatoreConsole::OsservatoreConsole(std::unique_ptr<Stato> s) : s_(std::move(s)) {}

OsservatoreConsole::~OsservatoreConsole() {
    if (!s_->filo.joinable()) return;
    const std::uint64_t uno = 1;
    (void)!::write(s_->sveglia, &uno, sizeof uno);
    s_->filo.join();
}

std::vector<std::pair<std::string, std::string>> ambiente_dell_utente(uid_t uid) {
    std::vector<std::pair<std::string, std::string>> out;
    if (const passwd* pw = ::getpwuid(uid)) {
        out.emplace_back("HOME", pw->pw_dir);
        out.emplace_back("USER", pw->pw_name);
        out.emplace_back("LOGNAME", pw->pw_name);
        out.emplace_back("SHELL", pw->pw_shell);
    }
    out.emplace_back("PATH", "/usr/local/bin:/usr/bin:/bin");
    // The machine-wide settings of the layer stand for Windows's system variables.
    static constexpr std::string_view DI_SISTEMA[] = {"ProgramData", "SystemRoot", "COMPUTERNAME", "TMPDIR"};
    for (char** e = environ; e && *e; ++e) {
        const std::string_view voce(*e);
        const auto uguale = voce.find('=');
        if (uguale == std::string_view::npos) continue;
        const auto nome = voce.substr(0, uguale);
        bool di_sistema = nome.starts_with("TOLVA_");
        for (auto d : DI_SISTEMA) di_sistema = di_sistema || nome == d;
        if (di_sistema) out.emplace_back(std::string(nome), std::string(voce.substr(uguale + 1)));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> ambiente_della_sessione(std::uint32_t sessione) {
    std::vector<std::pair<std::string, std::string>> out{{"XDG_SESSION_ID", std::to_string(sessione)}};
    for (const char* nome : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"})
        if (const char* valore = std::getenv(nome); valore && *valore) out.emplace_back(nome, valore);
    return out;
}

}  // namespace piattaforma::sessioni
