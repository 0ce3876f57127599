/*
 * Forks, redirects the child's stdout and stderr to out.txt and err.txt in the given folder, and
 * execs the binary found through TOLVA_BIN. It reads both files back once the child has exited.
 */
#pragma once
// Runs the real tolva-policy and collects what it prints.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct Uscita {
    // Stays -1 unless the child exited normally.
    int codice = -1;
    std::string out, err;
};

inline std::string leggi_file(const std::filesystem::path& p) {
    // Binary mode keeps the output bytes exactly as written.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// `come_utente`: run as that unprivileged user (the tests run as root, the installer may not).
inline Uscita esegui_policy(const std::vector<std::string>& argomenti, const std::filesystem::path& cartella,
                            std::optional<uid_t> come_utente = std::nullopt) {
    const auto programma = std::filesystem::path(std::getenv("TOLVA_BIN")) / "tolva-policy";
    const auto out = cartella / "out.txt", err = cartella / "err.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Redirected before any user change and before exec, so the files are created as the
        // parent's user.
        std::freopen(out.c_str(), "w", stdout);
        std::freopen(err.c_str(), "w", stderr);
        // Exits 126 if the switch to the user fails and 127 if execv returns; the tests see these
        // as the exit code.
        if (come_utente && (::setgid(*come_utente) != 0 || ::setuid(*come_utente) != 0)) ::_exit(126);
        std::vector<char*> argv{const_cast<char*>(programma.c_str())};
        for (const auto& a : argomenti) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(programma.c_str(), argv.data());
        ::_exit(127);
    }
    int stato = 0;
    ::waitpid(pid, &stato, 0);
    Uscita u;
    u.codice = WIFEXITED(stato) ? WEXITSTATUS(stato) : -1;
    u.out = leggi_file(out);
    u.err = leggi_file(err);
    return u;
}
