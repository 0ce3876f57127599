#pragma once
// Test support: the processes a test's own tree started, wherever they went. A program that a
// test's program starts detached, or through the stand-in installer or a task, is no child of the
// test; what still marks it as the test's own is where its program lies (a copy under the test's
// folder) or an environment variable pointing into that folder, which every process started from
// the test inherits (the session's environment keeps ProgramData and the TOLVA_ variables too).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace prova {

struct ProcessoTrovato {
    pid_t pid = 0;
    std::filesystem::path programma;  // what /proc says it runs, " (deleted)" taken off
    std::string riga;                 // its arguments, joined by blanks
};

namespace dettaglio {

inline std::string leggi_proc(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline bool sotto(std::string_view percorso, const std::filesystem::path& cartella) {
    const std::string c = cartella.string();
    return percorso.starts_with(c) && (percorso.size() == c.size() || percorso[c.size()] == '/');
}

}  // namespace dettaglio

// The live processes (not this one, not zombies) whose program lies under `cartella`, or whose
// environment gives `variabile` a value under it.
inline std::vector<ProcessoTrovato> processi_di(const std::filesystem::path& cartella, std::string_view variabile) {
    namespace fs = std::filesystem;
    std::vector<ProcessoTrovato> trovati;
    std::error_code ec;
    for (const auto& voce : fs::directory_iterator("/proc", ec)) {
        const std::string nome = voce.path().filename().string();
        if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(nome));
        if (pid == ::getpid()) continue;
        const std::string stat = dettaglio::leggi_proc(voce.path() / "stat");
        if (const auto chiusa = stat.rfind(')'); chiusa == std::string::npos || stat.size() < chiusa + 3 || stat[chiusa + 2] == 'Z') continue;
        std::error_code ec_exe;
        std::string programma = fs::read_symlink(voce.path() / "exe", ec_exe).string();
        if (programma.ends_with(" (deleted)")) programma.resize(programma.size() - 10);
        bool suo = !ec_exe && dettaglio::sotto(programma, cartella);
        const std::string ambiente = dettaglio::leggi_proc(voce.path() / "environ");
        const std::string chiave = std::string(variabile) + "=";
        for (std::size_t i = 0; !suo && i < ambiente.size();) {
            const std::size_t fine = std::min(ambiente.find('\0', i), ambiente.size());
            const std::string_view v(ambiente.data() + i, fine - i);
            suo = v.starts_with(chiave) && dettaglio::sotto(v.substr(chiave.size()), cartella);
            i = fine + 1;
        }
        if (!suo) continue;
        std::string riga = dettaglio::leggi_proc(voce.path() / "cmdline");
        while (!riga.empty() && riga.back() == '\0') riga.pop_back();
        for (char& c : riga)
            if (c == '\0') c = ' ';
        trovati.push_back({pid, programma, riga});
    }
    return trovati;
}

// Ends every process `processi_di` finds, again and again until none is left (one may start
// another while it is being ended), for at most `limite`; reaps those that were this process's
// children; `esclusi` are left alone. Returns those it ended.
inline std::vector<ProcessoTrovato> termina_processi_di(const std::filesystem::path& cartella, std::string_view variabile,
                                                        std::chrono::seconds limite = std::chrono::seconds(30),
                                                        const std::set<pid_t>& esclusi = {}) {
    std::vector<ProcessoTrovato> terminati;
    const auto raccogli = [&] {
        for (const auto& t : terminati) ::waitpid(t.pid, nullptr, WNOHANG);
    };
    for (const auto fine = std::chrono::steady_clock::now() + limite; std::chrono::steady_clock::now() < fine;) {
        raccogli();
        auto vivi = processi_di(cartella, variabile);
        std::erase_if(vivi, [&](const auto& p) { return esclusi.contains(p.pid); });
        if (vivi.empty()) break;
        for (const auto& p : vivi) {
            ::kill(p.pid, SIGKILL);
            bool gia = false;
            for (const auto& t : terminati) gia = gia || t.pid == p.pid;
            if (!gia) terminati.push_back(p);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    raccogli();
    return terminati;
}

}  // namespace prova
