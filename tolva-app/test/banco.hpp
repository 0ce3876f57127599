#pragma once
// A bench for tests that need real processes: temporary folders for the pipes and the data folder,
// the agent's double started as a real process, and tolva-connect run to its end.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <piattaforma/processo.hpp>

extern char** environ;

namespace banco {

namespace fs = std::filesystem;

inline std::string leggi(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void scrivi(const fs::path& p, std::string_view testo) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << testo;
}

// What an admin's mistake may leave at a file's name, for readers that must neither wait nor swell.
enum class Ostile { Fifo, Cartella, UnGiga };
inline const char* nome_ostile(Ostile o) { return o == Ostile::Fifo ? "FIFO" : o == Ostile::Cartella ? "cartella" : "1 GB"; }
inline void prepara_ostile(const fs::path& p, Ostile o) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (o == Ostile::Fifo) ::mkfifo(p.c_str(), 0600);
    else if (o == Ostile::Cartella) fs::create_directory(p);
    else {
        std::ofstream(p, std::ios::binary).put('{');
        fs::resize_file(p, std::uintmax_t{1} << 30);  // sparse: costs no disk
    }
}
// Runs `leggi` on another thread and waits for it at most a minute; a reader stuck in the open of
// a FIFO is set free by a writer's open, so a failing test still ends.
template <class F>
auto senza_attese(const fs::path& p, F leggi) {
    auto futuro = std::async(std::launch::async, leggi);
    if (futuro.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << p << " fa aspettare chi lo legge";
        std::ofstream sblocca(p);
    }
    return futuro.get();
}
// Peak resident memory of this process so far, in MiB.
inline long picco_mib() {
    std::ifstream f("/proc/self/status");
    for (std::string riga; std::getline(f, riga);)
        if (riga.starts_with("VmHWM:")) return std::stol(riga.substr(6)) / 1024;
    return 0;
}

inline fs::path cartella_bin() {
    const char* bin = std::getenv("TOLVA_BIN");
    return bin ? fs::path(bin) : fs::path("bin");
}

// A temporary folder that others may enter and write: the squatter's double runs as nobody.
class Cartelle {
public:
    Cartelle() {
        std::string modello = (fs::temp_directory_path() / "tolva-app-XXXXXX").string();
        radice_ = ::mkdtemp(modello.data());
        ::chmod(radice_.c_str(), 0777);
        for (auto* nome : {"pipe", "ProgramData", "uscite", "runtime"}) {
            fs::create_directories(radice_ / nome);
            ::chmod((radice_ / nome).c_str(), 0777);
        }
        fs::create_directories(cartella_dati());
    }
    ~Cartelle() {
        std::error_code ec;
        fs::remove_all(radice_, ec);
    }
    const fs::path& radice() const { return radice_; }
    fs::path pipe() const { return radice_ / "pipe"; }
    fs::path program_data() const { return radice_ / "ProgramData"; }
    fs::path cartella_dati() const { return program_data() / "Tolva Darevuv"; }
    fs::path uscite() const { return radice_ / "uscite"; }
    // This test's own user session: the single-instance lock and the window lookup live there.
    fs::path runtime() const { return radice_ / "runtime"; }

    // The variables that point the platform layer here.
    std::vector<std::pair<std::string, std::string>> ambiente() const {
        return {{"TOLVA_PIPE_DIR", pipe().string()}, {"ProgramData", program_data().string()},
                {"COMPUTERNAME", "BANCO-01"}, {"XDG_RUNTIME_DIR", runtime().string()}};
    }
    // The same, for code that runs in the test's own process.
    void applica() const {
        for (const auto& [k, v] : ambiente()) ::setenv(k.c_str(), v.c_str(), 1);
    }

private:
    fs::path radice_;
};

// The agent's double, running until the test ends.
class Doppio {
public:
    Doppio(const Cartelle& c, std::vector<std::string> argomenti, std::optional<uid_t> utente = std::nullopt) {
        static int contatore = 0;
        uscita_ = c.uscite() / ("doppio-" + std::to_string(++contatore) + ".txt");
        piattaforma::processo::Comando comando{.programma = cartella_bin() / "prova-agente-app",
                                              .argomenti = std::move(argomenti),
                                              .uscita = uscita_,
                                              .ambiente_in_piu = c.ambiente(),
                                              .utente = utente,
                                              .nuovo_gruppo = false};
        auto pid = piattaforma::processo::avvia(comando);
        if (!pid) throw std::runtime_error(pid.error().testo());
        pid_ = *pid;
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (leggi(uscita_).find("pronto") == std::string::npos) {
            if (std::chrono::steady_clock::now() > limite)
                throw std::runtime_error("il doppio non parte: " + leggi(uscita_));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Doppio() {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            auto fine = piattaforma::processo::esito(pid_);
            if (!fine || *fine) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    Doppio(const Doppio&) = delete;
    Doppio& operator=(const Doppio&) = delete;

private:
    pid_t pid_ = 0;
    fs::path uscita_;
};

struct Esecuzione {
    std::uint32_t codice = 0;
    std::string uscita;  // standard output and error together
};

// tolva-connect run to its end with the bench's environment.
inline Esecuzione tolva_connect(const Cartelle& c, std::vector<std::string> argomenti) {
    static int contatore = 0;
    const auto uscita = c.uscite() / ("connect-" + std::to_string(++contatore) + ".txt");
    piattaforma::processo::Comando comando{.programma = cartella_bin() / "tolva-connect",
                                          .argomenti = std::move(argomenti),
                                          .uscita = uscita,
                                          .ambiente_in_piu = c.ambiente(),
                                          .utente = std::nullopt,
                                          .nuovo_gruppo = false};
    auto fine = piattaforma::processo::esegui_e_aspetta(comando, std::chrono::seconds(60), std::chrono::milliseconds(10));
    if (!fine) throw std::runtime_error(fine.error().testo());
    if (!*fine) throw std::runtime_error("tolva-connect non finisce");
    return {**fine, leggi(uscita)};
}

// tolva-connect --stato started with its standard handles as `azioni` leave them and the bench's
// environment over this process's; its pid.
inline pid_t avvia_stato_con(const Cartelle& c, const posix_spawn_file_actions_t& azioni) {
    std::vector<std::string> ambiente;
    for (char** e = environ; *e; ++e) ambiente.emplace_back(*e);
    for (const auto& [k, v] : c.ambiente()) ambiente.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : ambiente) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto programma = (cartella_bin() / "tolva-connect").string();
    std::string stato = "--stato";
    char* argv[] = {const_cast<char*>(programma.c_str()), stato.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, programma.c_str(), &azioni, nullptr, argv, envp.data()) != 0)
        throw std::runtime_error("tolva-connect non parte");
    return pid;
}

}  // namespace banco
