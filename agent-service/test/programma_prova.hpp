#pragma once
// Test support: the real tolva-agent run in its own temporary folders (data, pipes, registry,
// platform), with its standard output and error kept in files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cartella_prova.hpp>
#include <lentezza_prova.hpp>
#include <porta_prova.hpp>

extern char** environ;

namespace programma_prova {

namespace fs = std::filesystem;

inline std::string leggi(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void scrivi(const fs::path& p, std::string_view byte) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(byte.data(), static_cast<std::streamsize>(byte.size()));
}

using ::porta_libera;

// Whether a process of another parent still runs: an ended one may stay listed until whoever
// inherited it reaps it, so a zombie counts as ended; `limite` gives it time to get there.
inline bool ancora_vivo(pid_t pid, std::chrono::milliseconds limite = std::chrono::seconds(60)) {
    const auto fine = std::chrono::steady_clock::now() + limite;
    for (;;) {
        const std::string stato = leggi("/proc/" + std::to_string(pid) + "/stat");
        const auto chiusa = stato.rfind(')');
        const bool finito = ::kill(pid, 0) != 0 || (chiusa != std::string::npos && chiusa + 2 < stato.size() && stato[chiusa + 2] == 'Z');
        if (finito) return false;
        if (std::chrono::steady_clock::now() >= fine) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct Esito {
    int codice = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

class Agente {
public:
    // `nome`: a program of the build folder (the test builds tolva-agent-prova-<version> among them).
    explicit Agente(const std::string& nome = "tolva-agent") {
        ambiente_["ProgramData"] = (cartella_ / "pd").string();
        ambiente_["TOLVA_PIPE_DIR"] = (cartella_ / "pipe").string();
        ambiente_["TOLVA_REGISTRO"] = (cartella_ / "registro").string();
        ambiente_["TOLVA_PIATTAFORMA"] = (cartella_ / "piattaforma").string();
        ambiente_["NO_COLOR"] = "1";
        programma_ = fs::path(std::getenv("TOLVA_BIN") ? std::getenv("TOLVA_BIN") : "bin") / nome;
    }
    ~Agente() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    fs::path dati() const { return cartella_ / "pd" / "Tolva Darevuv"; }
    fs::path cartella() const { return cartella_.percorso(); }
    std::map<std::string, std::string>& ambiente() { return ambiente_; }
    const fs::path& programma() const { return programma_; }
    // TOLVA_PROVA_SCALA_TEMPI as the test set it, not stretched by the run's slowness: for a test
    // whose scaled duration must stay below a fixed one of another program.
    void scala_esatta() { scala_esatta_ = true; }

    // A policy with a free lab port, a cloud on a closed port of this machine (nothing leaves it)
    // and `in_piu` after it.
    void scrivi_policy(std::string_view in_piu = {}) {
        scrivi(dati() / "policy.toml", "mode = \"consent\"\n\n[signaling]\nporta = " + std::to_string(porta_libera()) +
                                           "\n\n[cloud]\napi = \"http://127.0.0.1:9\"\nsignal = \"wss://127.0.0.1:9\"\n\n" +
                                           std::string(in_piu));
    }

    // The program copied into a program folder of the test, with helper and tray stand-ins beside it
    // that leave a mark when they start.
    fs::path cartella_programma() {
        const fs::path c = cartella_ / "programma";
        fs::create_directories(c);
        fs::copy_file(programma_, c / "tolva-agent", fs::copy_options::overwrite_existing);
        for (const char* nome : {"tolva-helper.exe", "tolva-tray.exe"}) {
            scrivi(c / nome, "#!/bin/sh\ntouch \"$0.partito\"\nsleep 5\n");
            fs::permissions(c / nome, fs::perms::owner_all);
        }
        programma_ = c / "tolva-agent";
        return c;
    }

    std::string registro() const {
        std::string tutto;
        std::error_code ec;
        for (const auto& voce : fs::directory_iterator(dati() / "log", ec)) tutto += leggi(voce.path());
        return tutto;
    }

    void avvia(const std::vector<std::string>& argomenti) {
        std::vector<std::string> argv_testo{programma_.string()};
        argv_testo.insert(argv_testo.end(), argomenti.begin(), argomenti.end());
        std::vector<char*> argv;
        for (auto& a : argv_testo) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::map<std::string, std::string> amb;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            const auto uguale = v.find('=');
            if (uguale != std::string::npos) amb[v.substr(0, uguale)] = v.substr(uguale + 1);
        }
        amb.erase("TOLVA_LOG");
        amb.erase("INVOCATION_ID");
        amb.erase("NOTIFY_SOCKET");
        for (const auto& [k, v] : ambiente_) amb[k] = v;
        // A slowed run (the sanitized one) stretches the scale the test asked for, so that the
        // children, slowed too, keep the time they have in an ordinary run.
        if (const auto s = ambiente_.find("TOLVA_PROVA_SCALA_TEMPI"); s != ambiente_.end() && !scala_esatta_)
            amb[s->first] = prova::scala_tempi(s->second);
        std::vector<std::string> env_testo;
        for (const auto& [k, v] : amb)
            if (v != "\x01") env_testo.push_back(k + "=" + v);  // "\x01": leave the variable out
        std::vector<char*> envp;
        for (auto& e : env_testo) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t azioni;
        posix_spawn_file_actions_init(&azioni);
        posix_spawn_file_actions_addopen(&azioni, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&azioni, 1, (cartella_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&azioni, 2, (cartella_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // As the service manager starts it: the standard handles alone, nothing of the test runner.
        posix_spawn_file_actions_addclosefrom_np(&azioni, 3);
        // A new process group, so that a Ctrl-C of the test's terminal reaches only what the test sends.
        posix_spawnattr_t attributi;
        posix_spawnattr_init(&attributi);
        posix_spawnattr_setflags(&attributi, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributi, 0);
        const int r = posix_spawn(&pid_, argv[0], &azioni, &attributi, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&azioni);
        posix_spawnattr_destroy(&attributi);
        if (r != 0) pid_ = -1;
    }

    void segnale(int s) const { ::kill(pid_, s); }
    pid_t pid() const { return pid_; }
    bool vivo() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

    // Waits for the end; nothing when `limite` passes first.
    std::optional<Esito> aspetta(std::chrono::milliseconds limite = std::chrono::seconds(60)) {
        const auto fine = std::chrono::steady_clock::now() + limite;
        int stato = 0;
        while (true) {
            const pid_t r = ::waitpid(pid_, &stato, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() >= fine) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        Esito e;
        e.codice = WIFEXITED(stato) ? WEXITSTATUS(stato) : 128 + WTERMSIG(stato);
        e.out = leggi(cartella_ / "out");
        e.err = leggi(cartella_ / "err");
        return e;
    }

    Esito esegui(const std::vector<std::string>& argomenti, std::chrono::milliseconds limite = std::chrono::seconds(60)) {
        avvia(argomenti);
        auto e = aspetta(limite);
        if (!e) {
            segnale(SIGKILL);
            aspetta();
            return Esito{-1, "", "il programma non è finito in tempo"};
        }
        return *e;
    }

    // Waits until the log holds `testo`.
    bool attendi_nel_registro(std::string_view testo, std::chrono::milliseconds limite = std::chrono::seconds(30)) const {
        const auto fine = std::chrono::steady_clock::now() + limite;
        while (std::chrono::steady_clock::now() < fine) {
            if (registro().find(testo) != std::string::npos || leggi(cartella_ / "err").find(testo) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    CartellaProva cartella_;
    std::map<std::string, std::string> ambiente_;
    fs::path programma_;
    pid_t pid_ = -1;
    bool scala_esatta_ = false;
};

}  // namespace programma_prova
