#pragma once
// Test support: the processes a test's own tree started, wherever they went. A program that a
// test's program starts detached, or through the stand-in installer or a task, is no child of the
// test; what still marks it as the test's own is where its program lies (a copy under the test's
// folder) or an environment variable pointing into that folder, which every process started from
// the test inherits (the session's environment keeps ProgramData and the TOLVA_ variables too).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <piattaforma/ambiente.hpp>
#include <piattaforma/processo.hpp>
#include <piattaforma/sistema.hpp>

namespace prova {

namespace dettaglio {

inline bool sotto(std::string_view percorso, const std::filesystem::path& cartella) {
    const std::string c = cartella.string();
    return percorso.starts_with(c) && (percorso.size() == c.size() || percorso[c.size()] == '/');
}

inline bool suo(const piattaforma::sistema::ProcessoVisto& p, const std::filesystem::path& cartella, std::string_view variabile) {
    if (!p.programma.empty() && sotto(p.programma.string(), cartella)) return true;
    const std::string chiave = std::string(variabile) + "=";
    for (const auto& voce : p.ambiente)
        if (voce.starts_with(chiave) && sotto(std::string_view(voce).substr(chiave.size()), cartella)) return true;
    return false;
}

// A process in the middle of an exec: the kernel shows the new program's file a moment before it
// lays out the new program's arguments and environment, and until then both read empty. What
// marks a process as a test's own cannot be read from it yet. (A process that runs with no
// environment at all still has its arguments; one of another user shows no program.)
inline bool a_meta_exec(const piattaforma::sistema::ProcessoVisto& p) {
    return !p.programma.empty() && p.argomenti.empty() && p.ambiente.empty();
}

}  // namespace dettaglio

// The live processes (not this one) whose program lies under `cartella`, or whose environment
// gives `variabile` a value under it; `esclusi` never count. A process caught in the middle of an
// exec counts when what this call read of it before the exec did (the program and environment it
// had from its parent); else it is read again until its environment shows, for at most
// `attesa_exec`.
inline std::vector<piattaforma::sistema::ProcessoVisto> processi_di(const std::filesystem::path& cartella, std::string_view variabile,
                                                                    const std::set<std::uint32_t>& esclusi = {},
                                                                    std::chrono::milliseconds attesa_exec = std::chrono::seconds(5)) {
    using piattaforma::sistema::ProcessoVisto;
    const auto io = static_cast<std::uint32_t>(piattaforma::ambiente::pid_corrente());
    std::map<std::uint32_t, ProcessoVisto> letti;  // each pid's last reading that showed its environment
    const auto suo = [&](const ProcessoVisto& p) {
        if (dettaglio::suo(p, cartella, variabile)) return true;
        if (!dettaglio::a_meta_exec(p)) return false;
        const auto prima = letti.find(p.pid);
        return prima != letti.end() && dettaglio::suo(prima->second, cartella, variabile);
    };
    for (const auto fine = std::chrono::steady_clock::now() + attesa_exec;; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        auto tutti = piattaforma::sistema::processi_visti();
        if (!tutti) return {};
        std::erase_if(*tutti, [&](const ProcessoVisto& p) { return p.pid == io || esclusi.contains(p.pid); });
        bool indeciso = false;
        for (const auto& p : *tutti) {
            if (!dettaglio::a_meta_exec(p)) letti.insert_or_assign(p.pid, p);
            else indeciso = indeciso || !suo(p);
        }
        if (indeciso && std::chrono::steady_clock::now() < fine) continue;
        std::erase_if(*tutti, [&](const ProcessoVisto& p) { return !suo(p); });
        return std::move(*tutti);
    }
}

// The arguments of a process as one line.
inline std::string riga_di(const piattaforma::sistema::ProcessoVisto& p) {
    std::string riga;
    for (const auto& a : p.argomenti) riga += (riga.empty() ? "" : " ") + a;
    return riga;
}

// Ends every process `processi_di` finds, again and again until none is left (one may start
// another while it is being ended), for at most `limite`. Returns those it ended; those that were
// this process's children are reaped when their handles go.
inline std::vector<piattaforma::sistema::ProcessoVisto> termina_processi_di(const std::filesystem::path& cartella, std::string_view variabile,
                                                                            std::chrono::seconds limite = std::chrono::seconds(30),
                                                                            const std::set<std::uint32_t>& esclusi = {}) {
    std::vector<piattaforma::sistema::ProcessoVisto> terminati;
    std::vector<std::shared_ptr<piattaforma::processo::Maniglia>> maniglie;
    for (const auto fine = std::chrono::steady_clock::now() + limite; std::chrono::steady_clock::now() < fine;) {
        const auto vivi = processi_di(cartella, variabile, esclusi);
        if (vivi.empty()) break;
        for (const auto& p : vivi) {
            if (auto m = piattaforma::processo::Maniglia::di(static_cast<pid_t>(p.pid)); m && (*m)->termina()) maniglie.push_back(std::move(*m));
            bool gia = false;
            for (const auto& t : terminati) gia = gia || t.pid == p.pid;
            if (!gia) terminati.push_back(p);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return terminati;
}

}  // namespace prova
