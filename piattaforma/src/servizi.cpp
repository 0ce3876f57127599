#include <piattaforma/servizi.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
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

std::string leggi(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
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
std::optional<Proc> proc(pid_t pid) {
    const std::string stat = leggi(fmt::format("/proc/{}/stat", pid));
    const auto chiusa = stat.rfind(')');
    if (stat.empty() || chiusa == std::string::npos) return std::nullopt;
    std::istringstream in(stat.substr(chiusa + 2));
    std::string campo;
    Proc p;
    for (int i = 3; in >> campo; ++i) {
        if (i == 3) p.zombie = campo == "Z" || campo == "X";
        if (i == 22) {
            p.avvio = std::stoull(campo);
            return p;
        }
    }
    return std::nullopt;
}

// The pid file holds "<pid> <start time>", so a reused process id does not pass for the service.
std::optional<pid_t> pid_vivo(std::string_view nome) {
    std::istringstream in(leggi(cartella(nome) / "pid"));
    long pid = 0;
    unsigned long long avvio = 0;
    if (!(in >> pid >> avvio) || pid <= 0) return std::nullopt;
    const auto p = proc(static_cast<pid_t>(pid));
    if (!p || p->zombie || p->avvio != avvio) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool systemd_presente() {
    std::error_code ec;
    return fs::is_directory("/run/systemd/system", ec);
}

// `systemctl` with its output; the exit code or an error.
Risultato<comando_di_sistema::Uscita> systemctl(std::vector<std::string> argomenti) {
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
    const auto inizio = avvio.find("path=");
    const auto fine = inizio == std::string::npos ? std::string::npos : avvio.find(" ;", inizio);
    if (fine == std::string::npos) return std::unexpected(comune::Errore(fmt::format("systemctl show non ha detto il programma di {}", nome)));
    return fs::path(avvio.substr(inizio + 5, fine - inizio - 5));
}

}  // namespace

Risultato<fs::path> programma(std::string_view nome) {
    const fs::path dir = cartella(nome);
    std::error_code ec;
    if (!fs::exists(dir / "servizio.json", ec)) {
        if (!systemd_presente()) return std::unexpected(non_esiste());
        return programma_systemd(nome);
    }
    try {
        return fs::path(nlohmann::json::parse(leggi(dir / "servizio.json")).value("programma", std::string()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(comune::Errore(fmt::format("servizio.json non si legge: {}", e.what())));
    }
}

std::vector<std::string> registrati_nel_livello() {
    std::vector<std::string> nomi;
    std::error_code ec;
    for (const auto& voce : fs::directory_iterator(ambiente::cartella_piattaforma() / "servizi", ec))
        if (fs::exists(voce.path() / "servizio.json", ec)) nomi.push_back(voce.path().filename().string());
    std::sort(nomi.begin(), nomi.end());
    return nomi;
}

Risultato<StatoProcesso> interroga(std::string_view nome) {
    std::error_code ec;
    if (fs::exists(cartella(nome) / "servizio.json", ec)) {
        if (const auto pid = pid_vivo(nome)) return StatoProcesso{SERVICE_RUNNING, static_cast<std::uint32_t>(*pid)};
        return StatoProcesso{SERVICE_STOPPED, 0};
    }
    if (systemd_presente()) return interroga_systemd(nome);
    return std::unexpected(non_esiste());
}

Risultato<void> avvia(std::string_view nome) {
    const fs::path dir = cartella(nome);
    std::error_code ec;
    if (!fs::exists(dir / "servizio.json", ec)) {
        if (!systemd_presente()) return std::unexpected(non_esiste());
        auto stato = interroga_systemd(nome);
        if (!stato) return std::unexpected(std::move(stato.error()));
        if (stato->stato == SERVICE_RUNNING) return std::unexpected(gia_avviato());
        auto u = systemctl({"start", "--no-block", std::string(nome)});
        if (!u) return std::unexpected(std::move(u.error()));
        if (u->codice != 0) return std::unexpected(comune::Errore(fmt::format("systemctl start: {}", u->testo)));
        return {};
    }
    if (pid_vivo(nome)) return std::unexpected(gia_avviato());
    nlohmann::json def;
    try {
        def = nlohmann::json::parse(leggi(dir / "servizio.json"));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(comune::Errore(fmt::format("servizio.json non si legge: {}", e.what())));
    }
    processo::Comando c;
    c.programma = def.value("programma", std::string());
    c.argomenti = def.value("argomenti", std::vector<std::string>());
    c.uscita = dir / "uscita.log";
    c.nuovo_gruppo = true;
    auto pid = processo::avvia(c);
    if (!pid) return std::unexpected(std::move(pid.error()));
    const auto p = proc(*pid);
    return file::sostituisci(dir / "pid", fmt::format("{} {}\n", *pid, p ? p->avvio : 0));
}

Risultato<void> ferma(std::string_view nome, std::chrono::milliseconds limite) {
    const auto non_attivo = [] {
        return comune::Errore("Il servizio non e' stato avviato. (os error 1062)", ERROR_SERVICE_NOT_ACTIVE);
    };
    std::error_code ec;
    if (!fs::exists(cartella(nome) / "servizio.json", ec)) {
        if (!systemd_presente()) return std::unexpected(non_esiste());
        auto stato = interroga_systemd(nome);
        if (!stato) return std::unexpected(std::move(stato.error()));
        if (stato->stato == SERVICE_STOPPED) return std::unexpected(non_attivo());
        auto u = systemctl({"stop", std::string(nome)});
        if (!u) return std::unexpected(std::move(u.error()));
        if (u->codice != 0) return std::unexpected(comune::Errore(fmt::format("systemctl stop: {}", u->testo)));
        return {};
    }
    const auto pid = pid_vivo(nome);
    if (!pid) return std::unexpected(non_attivo());
    // The stop request a service receives from the control manager.
    if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH) return std::unexpected(comune::errore_da_errno(errno));
    for (const auto fine = std::chrono::steady_clock::now() + limite; pid_vivo(nome);) {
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
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(comune::errore_da_errno(ec.value()).contesto(fmt::format("creo {}", dir.string())));
    const nlohmann::json def = {{"programma", programma.string()}, {"argomenti", argomenti}};
    return file::sostituisci(dir / "servizio.json", def.dump(2));
}

}  // namespace piattaforma::servizi
