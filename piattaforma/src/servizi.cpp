/*
 * Starts, stops and queries services, reporting state with Windows service codes and texts. A name
 * with servizio.json in its folder under the platform folder belongs to this layer. registra
 * writes that definition, and avvia launches it in its own process group and records "<pid> <start
 * time>" in the pid file. interroga and ferma trust that pid only while /proc shows a live,
 * non-zombie process with the same start time. Other names go to systemctl when
 * /run/systemd/system exists; otherwise they are reported as not existing.
 */
#include <piattaforma/servizi.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <comune/errore_os.hpp>
#include <piattaforma/file.hpp>

#include <piattaforma/ambiente.hpp>
#include <piattaforma/processo.hpp>

#include "comando_di_sistema.hpp"

namespace piattaforma::servizi {

namespace fs = std::filesystem;

namespace {

fs::path cartella(std::string_view nome) { return ambiente::cartella_piattaforma() / "servizi" / std::string(nome); }

// A service's definition is a program path and its arguments.
constexpr std::size_t LIMITE_SERVIZIO = 1024 * 1024;
// "<pid> <start time>\n": two numbers.
constexpr std::size_t LIMITE_PID = 64;
// /proc/<pid>/stat is one line of a few hundred bytes.
constexpr std::size_t LIMITE_STAT = 64 * 1024;

// What servizio.json holds: the program and its arguments.
struct Definizione {
    std::string programma;
    std::vector<std::string> argomenti;
};

// A definition that cannot be read, does not parse or holds a value of the wrong type is the
// same error: "servizio.json non si legge: ...".
Risultato<Definizione> leggi_definizione(const fs::path& dir) {
    const auto non_si_legge = [](const std::string& perche) {
        return std::unexpected(comune::Errore(fmt::format("servizio.json non si legge: {}", perche)));
    };
    auto testo = file::leggi(dir / "servizio.json", LIMITE_SERVIZIO);
    if (!testo) return non_si_legge(testo.error().testo());
    Definizione d;
    try {
        const auto def = nlohmann::json::parse(*testo);
        if (!def.is_object()) return non_si_legge("non è un oggetto JSON");
        // Both keys are optional: a missing one leaves an empty program or no arguments.
        if (const auto it = def.find("programma"); it != def.end()) {
            if (!it->is_string()) return non_si_legge("\"programma\" non è un testo");
            d.programma = it->get<std::string>();
        }
        if (const auto it = def.find("argomenti"); it != def.end()) {
            if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const auto& a) { return a.is_string(); }))
                return non_si_legge("\"argomenti\" non è una lista di testi");
            d.argomenti = it->get<std::vector<std::string>>();
        }
    } catch (const nlohmann::json::exception& e) {
        return non_si_legge(e.what());
    }
    return d;
}

// The system's texts for the two codes the callers react to.
comune::Errore non_esiste() {
    return comune::Errore("Il servizio specificato non esiste come servizio installato. (os error 1060)", ERROR_SERVICE_DOES_NOT_EXIST);
}
comune::Errore gia_avviato() {
    return comune::Errore("Un'istanza del servizio e' gia' in esecuzione. (os error 1056)", ERROR_SERVICE_ALREADY_RUNNING);
}

// The process's start time in clock ticks (field 22 of /proc/<pid>/stat) and whether it is a
// zombie; nothing when no such process exists.
struct Proc {
    unsigned long long avvio = 0;
    bool zombie = false;
};
// Any failure to read /proc/<pid>/stat is taken as no such process.
std::optional<Proc> proc(pid_t pid) {
    const auto letto = file::leggi_di_sistema(fmt::format("/proc/{}/stat", pid), LIMITE_STAT);
    if (!letto) return std::nullopt;  // gone, or never there
    const std::string& stat = *letto;
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last
    // ')'. chiusa + 2 skips it and the blank after it, so the first word is field 3, the state
    // letter.
    const auto chiusa = stat.rfind(')');
    if (stat.empty() || chiusa == std::string::npos) return std::nullopt;
    std::istringstream in(stat.substr(chiusa + 2));
    std::string campo;
    Proc p;
    // Counting from 3, field 22 is the start time; a line that ends earlier yields nothing.
    for (int i = 3; in >> campo; ++i) {
        if (i == 3) p.zombie = campo == "Z" || campo == "X";
        if (i == 22) {
            if (std::from_chars(campo.data(), campo.data() + campo.size(), p.avvio).ec != std::errc{}) return std::nullopt;
            return p;
        }
    }
    return std::nullopt;
}

// The pid file holds "<pid> <start time>", so a reused process id does not pass for the service.
// No file, or one that does not name a live process, is no process; a file that cannot be read
// (a folder, a FIFO, too large) is an error, not a stopped service.
Risultato<std::optional<pid_t>> pid_vivo(std::string_view nome) {
    const fs::path file = cartella(nome) / "pid";
    auto testo = file::leggi(file, LIMITE_PID);
    if (!testo) {
        if (comune::non_trovato(testo.error())) return std::optional<pid_t>{};
        return std::unexpected(std::move(testo.error()).contesto(fmt::format("leggo {}", file.string())));
    }
    std::istringstream in(*testo);
    long pid = 0;
    unsigned long long avvio = 0;
    // A file that is not two numbers, or that names pid 0 or less, reads as no process rather than
    // as an error.
    if (!(in >> pid >> avvio) || pid <= 0) return std::optional<pid_t>{};
    const auto p = proc(static_cast<pid_t>(pid));
    // Example: a file "1234 5678" whose process 1234 now started at tick 9000 holds a reused id,
    // so the service reads as stopped.
    if (!p || p->zombie || p->avvio != avvio) return std::optional<pid_t>{};
    return std::optional<pid_t>{static_cast<pid_t>(pid)};
}

// A service is the layer's when its definition is there; one that cannot even be looked at (a
// link loop) counts as there, so that reading it gives the error rather than "no such service".
bool nel_livello(std::string_view nome) {
    std::error_code ec;
    // exists sets ec on an error such as a link loop, and a set ec makes the result true.
    return fs::exists(cartella(nome) / "servizio.json", ec) || ec;
}

bool systemd_presente() {
    std::error_code ec;
    return fs::is_directory("/run/systemd/system", ec);
}

// `systemctl` with its output; the exit code or an error.
Risultato<comando_di_sistema::Uscita> systemctl(std::vector<std::string> argomenti) {
    // Every systemctl call is allowed 30 seconds.
    return comando_di_sistema::esegui("/usr/bin/systemctl", std::move(argomenti), std::chrono::seconds(30));
}

Risultato<StatoProcesso> interroga_systemd(std::string_view nome) {
    auto u = systemctl({"show", "--property=LoadState,ActiveState,MainPID", std::string(nome)});
    if (!u) return std::unexpected(std::move(u.error()));
    std::string carico, attivo;
    std::uint32_t pid = 0;
    std::istringstream in(u->testo);
    for (std::string riga; std::getline(in, riga);) {
        if (riga.starts_with("LoadState=")) carico = riga.substr(10);
        else if (riga.starts_with("ActiveState=")) attivo = riga.substr(12);
        else if (riga.starts_with("MainPID=")) pid = static_cast<std::uint32_t>(std::stoul("0" + riga.substr(8)));
    }
    if (carico == "not-found") return std::unexpected(non_esiste());
    if (carico.empty()) return std::unexpected(comune::Errore("systemctl show non ha detto lo stato"));
    // active and activating map to running and start pending with the main pid. Every other state,
    // failed included, reads as stopped with pid 0.
    if (attivo == "active") return StatoProcesso{SERVICE_RUNNING, pid};
    if (attivo == "activating") return StatoProcesso{SERVICE_START_PENDING, pid};
    return StatoProcesso{SERVICE_STOPPED, 0};
}

// ExecStart reads "{ path=<program> ; argv[]=... }"; the path may hold spaces.
Risultato<fs::path> programma_systemd(std::string_view nome) {
    auto u = systemctl({"show", "--property=LoadState,ExecStart", std::string(nome)});
    if (!u) return std::unexpected(std::move(u.error()));
    std::string carico, avvio;
    std::istringstream in(u->testo);
    for (std::string riga; std::getline(in, riga);) {
        if (riga.starts_with("LoadState=")) carico = riga.substr(10);
        else if (riga.starts_with("ExecStart=") && avvio.empty()) avvio = riga.substr(10);
    }
    if (carico == "not-found") return std::unexpected(non_esiste());
    // Example: { path=/opt/my app/x ; argv[]=x } gives /opt/my app/x, the text between path= and
    // the first " ;" after it.
    const auto inizio = avvio.find("path=");
    const auto fine = inizio == std::string::npos ? std::string::npos : avvio.find(" ;", inizio);
    if (fine == std::string::npos) return std::unexpected(comune::Errore(fmt::format("systemctl show non ha detto il programma di {}", nome)));
    return fs::path(avvio.substr(inizio + 5, fine - inizio - 5));
}

}  // namespace

// The layer's definition takes precedence over systemd. The program comes back as written in
// servizio.json, which is empty when that key is absent.
Risultato<fs::path> programma(std::string_view nome) {
    const fs::path dir = cartella(nome);
    if (!nel_livello(nome)) {
        if (!systemd_presente()) return std::unexpected(non_esiste());
        return programma_systemd(nome);
    }
    auto def = leggi_definizione(dir);
    if (!def) return std::unexpected(std::move(def.error()));
    return fs::path(def->programma);
}

// Sorted names of the subfolders that hold a servizio.json; a services folder that cannot be
// opened gives an empty list.
std::vector<std::string> registrati_nel_livello() {
    std::vector<std::string> nomi;
    std::error_code ec;
    for (const auto& voce : fs::directory_iterator(ambiente::cartella_piattaforma() / "servizi", ec))
        if (fs::exists(voce.path() / "servizio.json", ec)) nomi.push_back(voce.path().filename().string());
    std::sort(nomi.begin(), nomi.end());
    return nomi;
}

Risultato<StatoProcesso> interroga(std::string_view nome) {
    if (nel_livello(nome)) {
        const auto pid = pid_vivo(nome);
        if (!pid) return std::unexpected(pid.error());
        // A running layer service reports the pid recorded in its pid file.
        if (*pid) return StatoProcesso{SERVICE_RUNNING, static_cast<std::uint32_t>(**pid)};
        return StatoProcesso{SERVICE_STOPPED, 0};
    }
    if (systemd_presente()) return interroga_systemd(nome);
    return std::unexpected(non_esiste());
}

Risultato<void> avvia(std::string_view nome) {
    const fs::path dir = cartella(nome);
    if (!nel_livello(nome)) {
        if (!systemd_presente()) return std::unexpected(non_esiste());
        auto stato = interroga_systemd(nome);
        if (!stato) return std::unexpected(std::move(stato.error()));
        if (stato->stato == SERVICE_RUNNING) return std::unexpected(gia_avviato());
        // --no-block returns once the start job is queued, without waiting for the service to come
        // up.
        auto u = systemctl({"start", "--no-block", std::string(nome)});
        if (!u) return std::unexpected(std::move(u.error()));
        if (u->codice != 0) return std::unexpected(comune::Errore(fmt::format("systemctl start: {}", u->testo)));
        return {};
    }
    // A live recorded pid refuses a second start, as the system does for a running service.
    const auto vivo = pid_vivo(nome);
    if (!vivo) return std::unexpected(vivo.error());
    if (*vivo) return std::unexpected(gia_avviato());
    auto def = leggi_definizione(dir);
    if (!def) return std::unexpected(std::move(def.error()));
    processo::Comando c;
    c.programma = std::move(def->programma);
    c.argomenti = std::move(def->argomenti);
    c.uscita = dir / "uscita.log";
    // Its own group keeps the service out of signals sent to the caller's group.
    c.nuovo_gruppo = true;
    auto pid = processo::avvia(c);
    if (!pid) return std::unexpected(std::move(pid.error()));
    // The start time is read right after the spawn, so the pid file pairs the pid with this very
    // process. If /proc cannot be read, the time written is 0.
    const auto p = proc(*pid);
    return file::sostituisci(dir / "pid", fmt::format("{} {}\n", *pid, p ? p->avvio : 0));
}

Risultato<void> ferma(std::string_view nome, std::chrono::milliseconds limite) {
    const auto non_attivo = [] {
        return comune::Errore("Il servizio non e' stato avviato. (os error 1062)", ERROR_SERVICE_NOT_ACTIVE);
    };
    if (!nel_livello(nome)) {
        if (!systemd_presente()) return std::unexpected(non_esiste());
        auto stato = interroga_systemd(nome);
        if (!stato) return std::unexpected(std::move(stato.error()));
        // A service that systemd shows as stopped fails with the not-active code, without calling
        // systemctl.
        if (stato->stato == SERVICE_STOPPED) return std::unexpected(non_attivo());
        auto u = systemctl({"stop", std::string(nome)});
        if (!u) return std::unexpected(std::move(u.error()));
        if (u->codice != 0) return std::unexpected(comune::Errore(fmt::format("systemctl stop: {}", u->testo)));
        return {};
    }
    const auto pid = pid_vivo(nome);
    if (!pid) return std::unexpected(pid.error());
    if (!*pid) return std::unexpected(non_attivo());
    // The stop request a service receives from the control manager.
    if (::kill(**pid, SIGTERM) != 0 && errno != ESRCH) return std::unexpected(comune::errore_da_errno(errno));
    // Checks the pid file every 20 ms until the recorded process is gone, a zombie, or no longer
    // matches. Past limite it reports a request timeout and leaves the process running.
    for (const auto fine = std::chrono::steady_clock::now() + limite;;) {
        const auto ancora = pid_vivo(nome);
        if (!ancora) return std::unexpected(ancora.error());
        if (!*ancora) break;
        if (std::chrono::steady_clock::now() >= fine)
            return std::unexpected(comune::Errore("Il servizio non ha risposto in tempo alla richiesta di arresto. (os error 1053)",
                                                  ERROR_SERVICE_REQUEST_TIMEOUT));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

Risultato<void> registra(std::string_view nome, const fs::path& programma, const std::vector<std::string>& argomenti) {
    const fs::path dir = cartella(nome);
    std::error_code ec;
    // create_directories builds the whole path and does not fail when the folder already exists.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(comune::errore_da_errno(ec.value()).contesto(fmt::format("creo {}", dir.string())));
    // Registering again overwrites the definition; a running instance and its pid file are left as
    // they are.
    const nlohmann::json def = {{"programma", programma.string()}, {"argomenti", argomenti}};
    return file::sostituisci(dir / "servizio.json", def.dump(2));
}

}  // namespace piattaforma::servizi
