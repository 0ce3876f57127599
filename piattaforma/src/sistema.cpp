#include <piattaforma/sistema.hpp>


#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/sessioni.hpp>

namespace piattaforma::sistema {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint32_t, 3> WINDOWS_DI_DIFETTO{10, 0, 19045};

std::optional<std::uint32_t> numero(std::string_view s) {
    std::uint32_t n = 0;
    if (s.empty()) return std::nullopt;
    const auto [fine, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || fine != s.data() + s.size()) return std::nullopt;
    return n;
}

// A process's arguments and environment together fit the kernel's argument limit (a quarter of
// an 8 MiB stack); this leaves room for a larger stack and keeps a runaway file out.
constexpr std::size_t LIMITE_FILE_PROC = 16 * 1024 * 1024;

// A file of a process's folder. Nothing when the process went away meanwhile (its files fail with
// ESRCH or vanish); an empty text when it may not be read (another user's process) or is too large.
std::optional<std::string> leggi_proc(const fs::path& p) {
    auto testo = file::leggi_di_sistema(p, LIMITE_FILE_PROC);
    if (testo) return std::move(*testo);
    const auto codice = testo.error().codice();
    if (codice == comune::ERRORE_ACCESSO_NEGATO || codice == comune::ERRORE_PARAMETRO) return std::string();
    return std::nullopt;
}

// Texts separated by NUL, as /proc keeps a process's arguments and environment.
std::vector<std::string> voci(const std::string& testo) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < testo.size();) {
        const std::size_t fine = std::min(testo.find('\0', i), testo.size());
        out.emplace_back(testo, i, fine - i);
        i = fine + 1;
    }
    return out;
}

// The session of a process: XDG_SESSION_ID of its environment when it is a number, else 0.
std::uint32_t sessione_di(const std::string& ambiente) {
    for (const auto& voce : voci(ambiente))
        if (voce.starts_with("XDG_SESSION_ID=")) return numero(std::string_view(voce).substr(15)).value_or(0);
    return 0;
}

// An ended process that nobody has reaped yet is not running any more, nor one gone meanwhile.
bool finito(const fs::path& cartella) {
    const auto letto = leggi_proc(cartella / "stat");
    if (!letto) return true;
    const std::string& stat = *letto;
    const auto chiusa = stat.rfind(')');
    return chiusa != std::string::npos && chiusa + 2 < stat.size() && stat[chiusa + 2] == 'Z';
}

// The program's file; nothing for a process of another user.
std::optional<fs::path> programma_di(const fs::path& cartella) {
    std::error_code ec;
    std::string exe = fs::read_symlink(cartella / "exe", ec).string();
    if (ec) return std::nullopt;
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    return fs::path(exe);
}

// The running processes' folders under /proc with their pids.
Risultato<std::vector<std::pair<std::uint32_t, fs::path>>> cartelle_dei_processi() {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return std::unexpected(comune::errore_da_errno(ec.value()));
    std::vector<std::pair<std::uint32_t, fs::path>> out;
    for (const fs::directory_iterator fine; !ec && it != fine; it.increment(ec))
        if (const auto pid = numero(it->path().filename().string()); pid && !finito(it->path())) out.emplace_back(*pid, it->path());
    if (ec) return std::unexpected(comune::errore_da_errno(ec.value()));
    return out;
}

}  // namespace

Risultato<std::array<std::uint32_t, 3>> versione_windows() {
    const auto testo = ambiente::variabile("TOLVA_VERSIONE_WINDOWS");
    if (!testo) return WINDOWS_DI_DIFETTO;
    std::array<std::uint32_t, 3> v{};
    std::string_view resto = *testo;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto punto = resto.find('.');
        const auto n = numero(resto.substr(0, punto));
        // STATUS_INVALID_PARAMETER, as the call would answer a structure it cannot fill.
        if (!n || (i < 2) == (punto == std::string_view::npos)) return comune::fallisce("NTSTATUS(-1073741811)", -1073741811);
        v[i] = *n;
        if (punto != std::string_view::npos) resto.remove_prefix(punto + 1);
    }
    return v;
}

Risultato<std::vector<ProcessoInSessione>> processi() {
    auto cartelle = cartelle_dei_processi();
    if (!cartelle) return std::unexpected(std::move(cartelle.error()));
    std::vector<ProcessoInSessione> tutti;
    for (const auto& [pid, cartella] : *cartelle) {
        // A process of another user shows only its short name; one gone meanwhile is not listed.
        std::string nome;
        if (const auto programma = programma_di(cartella)) {
            nome = programma->filename().string();
        } else {
            auto comm = leggi_proc(cartella / "comm");
            if (!comm) continue;
            nome = std::move(*comm);
            while (!nome.empty() && nome.back() == '\n') nome.pop_back();
        }
        if (nome.empty()) continue;
        const auto ambiente = leggi_proc(cartella / "environ");
        if (!ambiente) continue;
        tutti.push_back({pid, sessione_di(*ambiente), nome + ".exe"});
    }
    return tutti;
}

Risultato<std::vector<ProcessoVisto>> processi_visti() {
    auto cartelle = cartelle_dei_processi();
    if (!cartelle) return std::unexpected(std::move(cartelle.error()));
    std::vector<ProcessoVisto> tutti;
    for (const auto& [pid, cartella] : *cartelle) {
        ProcessoVisto p;
        p.pid = pid;
        // One gone meanwhile is not listed.
        const auto status = leggi_proc(cartella / "status");
        const auto argomenti = leggi_proc(cartella / "cmdline");
        const auto ambiente = leggi_proc(cartella / "environ");
        if (!status || !argomenti || !ambiente) continue;
        // "PPid:" in status; the stat line's fields depend on the program's name.
        std::istringstream stato(*status);
        for (std::string riga; std::getline(stato, riga);)
            if (riga.starts_with("PPid:")) p.genitore = numero(comune::utf8::taglia_spazi(std::string_view(riga).substr(5))).value_or(0);
        p.programma = programma_di(cartella).value_or(fs::path());
        p.argomenti = voci(*argomenti);
        p.ambiente = voci(*ambiente);
        tutti.push_back(std::move(p));
    }
    return tutti;
}

Risultato<std::uint32_t> utente_della_sessione(std::uint32_t sessione) {
    auto uid = sessioni::utente_della_sessione(sessione);
    if (!uid) return std::unexpected(std::move(uid.error()));
    return static_cast<std::uint32_t>(*uid);
}

}  // namespace piattaforma::sistema

namespace piattaforma::sistema {

std::string file_programma(std::string_view nome_exe) {
    if (nome_exe.size() > 4 && comune::utf8::uguali_ascii_senza_maiuscole(nome_exe.substr(nome_exe.size() - 4), ".exe"))
        nome_exe.remove_suffix(4);
    return std::string(nome_exe);
}

Risultato<sicurezza::Permessi> permessi_evento(std::string_view sddl) {
    static constexpr std::string_view ATTESA[] = {"(A;;0x00100000;;;AU)", "(A;;0x00100000;;;BU)", "(A;;0x00100000;;;IU)",
                                                  "(A;;0x00100000;;;WD)"};
    std::string resto(sddl);
    bool attendono = false;
    for (const auto voce : ATTESA)
        if (const auto p = resto.find(voce); p != std::string::npos) {
            resto.erase(p, voce.size());
            attendono = true;
        }
    auto permessi = sicurezza::permessi_da_sddl(resto);
    if (!permessi) return permessi;
    if (attendono) permessi->altri_leggono = true;
    return permessi;
}

}  // namespace piattaforma::sistema
