#include <piattaforma/sistema.hpp>


#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/ambiente.hpp>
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

std::string leggi(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The session of a process: XDG_SESSION_ID of its environment when it is a number, else 0.
std::uint32_t sessione_di(const fs::path& cartella) {
    const std::string ambiente = leggi(cartella / "environ");
    std::string_view resto = ambiente;
    while (!resto.empty()) {
        const auto fine = resto.find('\0');
        const std::string_view voce = resto.substr(0, fine);
        if (voce.starts_with("XDG_SESSION_ID=")) return numero(voce.substr(15)).value_or(0);
        if (fine == std::string_view::npos) break;
        resto.remove_prefix(fine + 1);
    }
    return 0;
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
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return std::unexpected(comune::errore_da_errno(ec.value()));
    std::vector<ProcessoInSessione> tutti;
    for (const auto& voce : it) {
        const auto pid = numero(voce.path().filename().string());
        if (!pid) continue;
        // An ended process that nobody has reaped yet is not running any more.
        const std::string stat = leggi(voce.path() / "stat");
        if (const auto chiusa = stat.rfind(')'); chiusa != std::string::npos && chiusa + 2 < stat.size() && stat[chiusa + 2] == 'Z') continue;
        // The program's file; a process of another user shows only its short name.
        std::string nome;
        std::error_code ec_exe;
        const fs::path exe = fs::read_symlink(voce.path() / "exe", ec_exe);
        if (!ec_exe) {
            nome = exe.filename().string();
            if (nome.ends_with(" (deleted)")) nome.resize(nome.size() - 10);
        } else {
            nome = leggi(voce.path() / "comm");
            while (!nome.empty() && nome.back() == '\n') nome.pop_back();
        }
        if (nome.empty()) continue;
        tutti.push_back({*pid, sessione_di(voce.path()), nome + ".exe"});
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
