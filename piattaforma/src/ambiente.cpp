/*
 * Resolves the folders, host name and process facts the platform layer needs, mostly from
 * environment variables, each with a fixed fallback, so the same calls work with Windows-style
 * variables set or on a bare Linux host.
 */
#include <piattaforma/ambiente.hpp>

#include <unistd.h>

#include <cstdlib>

namespace piattaforma::ambiente {

namespace fs = std::filesystem;

std::optional<std::string> variabile(const char* nome) {
    const char* v = std::getenv(nome);
    // An unset variable and one set to an empty value both give nullopt, so every caller here
    // falls back to its default in either case.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

fs::path program_data() { return variabile("ProgramData").value_or("/var/lib"); }

fs::path local_app_data() {
    // LOCALAPPDATA wins over XDG_DATA_HOME, and only when both are absent is ~/.local/share built
    // from HOME.
    if (auto v = variabile("LOCALAPPDATA")) return *v;
    if (auto v = variabile("XDG_DATA_HOME")) return *v;
    return fs::path(variabile("HOME").value_or("/root")) / ".local" / "share";
}

fs::path system_root() { return variabile("SystemRoot").value_or("/usr/lib/tolva-darevuv/windows"); }

fs::path system32() { return system_root() / "System32"; }

std::string nome_computer() {
    if (auto v = variabile("COMPUTERNAME")) return *v;
    char nome[256] = {};
    if (::gethostname(nome, sizeof nome - 1) != 0) return {};
    return nome;
}

fs::path cartella_temporanea() { return variabile("TMPDIR").value_or("/tmp"); }

fs::path cartella_pipe() { return variabile("TOLVA_PIPE_DIR").value_or("/run/tolva-darevuv"); }

fs::path radice_registro() { return variabile("TOLVA_REGISTRO").value_or("/var/lib/tolva-darevuv/registro"); }

fs::path cartella_piattaforma() {
    return variabile("TOLVA_PIATTAFORMA").value_or("/var/lib/tolva-darevuv/piattaforma");
}

std::optional<std::filesystem::path> percorso_eseguibile() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::uint64_t pid_corrente() noexcept { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace piattaforma::ambiente
