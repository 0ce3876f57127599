/*
 * Starts programs on Linux, follows them to their end, and reports Windows-style exit codes. avvia
 * builds argv and the environment, then launches the program. It uses posix_spawn, or fork with a
 * drop of groups and ids before execve when a user is given. esito checks a child once with
 * waitpid, and esegui_e_aspetta repeats that check up to a time limit. Maniglia holds a pidfd:
 * poll waits for the end, waitid reaps the child, and a mutex makes sure it is reaped once and the
 * code is cached. codice_windows and codice_di_uscita translate between wait statuses and those
 * codes, and argomenti_da_riga splits a Windows command line.
 */
#include <piattaforma/processo.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <comune/errore_os.hpp>

extern char** environ;

namespace piattaforma::processo {

// A code listed in CODICI_ESTESI gets its paired byte; any other code keeps only its low eight
// bits, so an unlisted 0x102 becomes 2.
int codice_di_uscita(std::uint32_t windows) {
    for (const auto& c : CODICI_ESTESI)
        if (c.windows == windows) return c.byte;
    return static_cast<int>(windows & 0xFF);
}

// A normal exit looks its byte up in the same table or passes it through. A crash signal maps to a
// named code, and SIGKILL counts as a forced end only when the service sent it. Any other signal
// gives CODICE_SEGNALE plus its number, and a status that is neither exited nor signaled gives
// CODICE_SEGNALE alone.
std::uint32_t codice_windows(int stato, bool terminato_dal_servizio) {
    if (WIFEXITED(stato)) {
        const int byte = WEXITSTATUS(stato);
        for (const auto& c : CODICI_ESTESI)
            if (c.byte == byte) return c.windows;
        return static_cast<std::uint32_t>(byte);
    }
    if (WIFSIGNALED(stato)) {
        switch (WTERMSIG(stato)) {
            case SIGSEGV:
            case SIGBUS: return CODICE_ACCESS_VIOLATION;
            case SIGABRT: return CODICE_STACK_BUFFER;
            case SIGKILL:
                if (terminato_dal_servizio) return CODICE_FINE_FORZATA;
                [[fallthrough]];
            default: return CODICE_SEGNALE + static_cast<std::uint32_t>(WTERMSIG(stato));
        }
    }
    return CODICE_SEGNALE;
}

namespace {

// The environment of this process with the extra variables put over it.
std::vector<std::string> ambiente_per(const Comando& c) {
    std::vector<std::string> out;
    // An own environment replaces the inherited one. In both cases a name that ambiente_in_piu
    // also sets is dropped here, compared exactly, so it appears once, with the extra value, at
    // the end.
    if (c.ambiente_proprio) {
        for (const auto& [k, v] : *c.ambiente_proprio) {
            bool sostituita = false;
            for (const auto& [k2, v2] : c.ambiente_in_piu) sostituita = sostituita || k2 == k;
            if (!sostituita) out.push_back(k + "=" + v);
        }
    }
    // Runs only when there is no own environment; a name is the text before the first '=', or the
    // whole entry when it has none.
    for (char** e = environ; !c.ambiente_proprio && e && *e; ++e) {
        const std::string voce(*e);
        const auto nome = voce.substr(0, voce.find('='));
        bool sostituita = false;
        for (const auto& [k, v] : c.ambiente_in_piu) sostituita = sostituita || k == nome;
        if (!sostituita) out.push_back(voce);
    }
    for (const auto& [k, v] : c.ambiente_in_piu) out.push_back(k + "=" + v);
    return out;
}

// In a forked child: every descriptor above the standard three closed (async-signal-safe).
void chiudi_dal_terzo() {
    // close_range closes everything from 3 up in one call. When it fails, each descriptor is
    // closed up to the soft RLIMIT_NOFILE, or up to 65536 when that limit is infinite or cannot be
    // read.
    if (::close_range(3, ~0U, 0) == 0) return;
    rlimit limite{};
    const long fino = ::getrlimit(RLIMIT_NOFILE, &limite) == 0 && limite.rlim_cur != RLIM_INFINITY
                          ? static_cast<long>(limite.rlim_cur)
                          : 65536;
    for (long fd = 3; fd < fino; ++fd) ::close(static_cast<int>(fd));
}

// The pointers point into the strings of testi, so testi must outlive the result and must not
// grow. The trailing nullptr ends the array as execve and posix_spawn expect.
std::vector<char*> puntatori(std::vector<std::string>& testi) {
    std::vector<char*> out;
    for (auto& t : testi) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Risultato<pid_t> avvia(const Comando& c) {
    // argv[0] is the program path itself, and both launch paths execute that path directly, with
    // no PATH search.
    std::vector<std::string> argv_testi{c.programma.string()};
    argv_testi.insert(argv_testi.end(), c.argomenti.begin(), c.argomenti.end());
    auto argv = puntatori(argv_testi);
    auto env_testi = ambiente_per(c);
    auto envp = puntatori(env_testi);

    const std::string uscita = c.uscita ? c.uscita->string() : "/dev/null";
    const int flag_uscita = c.uscita ? (O_WRONLY | O_CREAT | O_APPEND) : O_WRONLY;

    if (c.utente) {
        // posix_spawn cannot change the user: fork, drop to the user, exec. The groups are read
        // here: the child of a threaded process may only make async-signal-safe calls.
        const uid_t uid = *c.utente;
        // Without a passwd entry the group id is taken as the uid's number.
        const passwd* pw = ::getpwuid(uid);
        const gid_t gid = pw ? pw->pw_gid : static_cast<gid_t>(uid);
        // Without an account the user gets its own group alone, never ours.
        std::vector<gid_t> gruppi{gid};
        if (pw) {
            const std::string nome = pw->pw_name;
            gruppi.resize(32);
            for (;;) {
                int n = static_cast<int>(gruppi.size());
                // getgrouplist returns -1 when the buffer is too small and sets n to the count it
                // needs. The buffer then grows to at least that, or to double, and the call is
                // retried.
                if (::getgrouplist(nome.c_str(), gid, gruppi.data(), &n) >= 0) {
                    gruppi.resize(static_cast<std::size_t>(n));
                    break;
                }
                gruppi.resize(std::max(gruppi.size() * 2, static_cast<std::size_t>(n)));
            }
        }
        const pid_t pid = ::fork();
        if (pid < 0) return std::unexpected(comune::errore_da_errno(errno));
        // A failure anywhere in the child ends it with status 127, the only report the parent
        // gets.
        if (pid == 0) {
            if (c.nuovo_gruppo) ::setpgid(0, 0);
            if (!c.eredita_standard) {
                const int in = ::open("/dev/null", O_RDONLY);
                const int out = ::open(uscita.c_str(), flag_uscita, 0644);
                if (in < 0 || out < 0) ::_exit(127);
                ::dup2(in, 0), ::dup2(out, 1), ::dup2(out, 2);
            }
            chiudi_dal_terzo();
            // Groups and gid must be set while still privileged, before setuid gives up the right
            // to change them.
            if (::setgroups(gruppi.size(), gruppi.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // Also from this side: a Ctrl-C right after the fork must not find the child in our group.
        if (c.nuovo_gruppo) ::setpgid(pid, pid);
        return pid;
    }

    posix_spawn_file_actions_t azioni;
    posix_spawnattr_t attributi;
    posix_spawn_file_actions_init(&azioni);
    posix_spawnattr_init(&attributi);
    if (!c.eredita_standard) {
        posix_spawn_file_actions_addopen(&azioni, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&azioni, 1, uscita.c_str(), flag_uscita, 0644);
        posix_spawn_file_actions_adddup2(&azioni, 1, 2);
    }
    // Only the three standard handles reach the program, whatever this process holds open.
    posix_spawn_file_actions_addclosefrom_np(&azioni, 3);
    // SETSIGDEF with a full set resets every signal to its default action, and the empty mask
    // unblocks them all, whatever this process ignored or blocked.
    short flag = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t predefiniti, vuoto;
    sigfillset(&predefiniti);
    sigemptyset(&vuoto);
    posix_spawnattr_setsigdefault(&attributi, &predefiniti);
    posix_spawnattr_setsigmask(&attributi, &vuoto);
    if (c.nuovo_gruppo) {
        flag |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child the leader of a new group numbered by its own pid.
        posix_spawnattr_setpgroup(&attributi, 0);
    }
    posix_spawnattr_setflags(&attributi, flag);
    pid_t pid = 0;
    const int esito = ::posix_spawn(&pid, argv[0], &azioni, &attributi, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&azioni);
    posix_spawnattr_destroy(&attributi);
    // posix_spawn returns the error number instead of setting errno, so esito is converted
    // directly.
    if (esito != 0) return std::unexpected(comune::errore_da_errno(esito));
    return pid;
}

// Returns an empty optional while the child runs and its Windows code once it has ended. That
// second result reaps the child, so a later call for the same pid fails with ECHILD. EINTR is
// retried.
Risultato<std::optional<std::uint32_t>> esito(pid_t pid) {
    int stato = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &stato, WNOHANG);
        if (r == 0) return std::optional<std::uint32_t>{};
        if (r == pid) return std::optional<std::uint32_t>{codice_windows(stato)};
        if (errno == EINTR) continue;
        return std::unexpected(comune::errore_da_errno(errno));
    }
}

// On timeout the result is the same empty optional as for a child that is still running.
Risultato<std::optional<std::uint32_t>> esegui_e_aspetta(const Comando& c, std::chrono::milliseconds limite,
                                                         std::chrono::milliseconds intervallo) {
    const auto pid = avvia(c);
    if (!pid) return std::unexpected(pid.error());
    const auto inizio = std::chrono::steady_clock::now();
    for (;;) {
        auto e = esito(*pid);
        if (!e || e->has_value()) return e;
        const auto passato = std::chrono::steady_clock::now() - inizio;
        if (passato >= limite) {
            // Left running, never killed; whoever waits for it is a thread of its own, so that
            // its end is collected and it does not linger as a zombie for the life of the caller.
            try {
                std::thread([figlio = *pid] {
                    int stato = 0;
                    while (::waitpid(figlio, &stato, 0) < 0 && errno == EINTR) {
                    }
                }).detach();
            } catch (const std::system_error&) {
                // No thread to spare: the child stays unreaped, as before.
            }
            return std::optional<std::uint32_t>{};
        }
        // Never sleeps past the deadline: with limite 1000 ms, intervallo 300 ms and 900 ms gone,
        // it sleeps 100 ms.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(intervallo, limite - passato));
    }
}

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Rebuilds a wait status for codice_windows. Exit 3 becomes 0x300, which WEXITSTATUS reads back as
// 3; a kill or core dump keeps the signal number in the low seven bits for WTERMSIG.
std::uint32_t codice_da_siginfo(const siginfo_t& info, bool terminato_dal_servizio) {
    int stato = 0;
    if (info.si_code == CLD_EXITED) stato = (info.si_status & 0xFF) << 8;
    else stato = info.si_status & 0x7F;  // killed or dumped: the signal number
    return codice_windows(stato, terminato_dal_servizio);
}

}  // namespace

Risultato<std::shared_ptr<Maniglia>> Maniglia::di(pid_t pid) {
    const int fd = pidfd_open(pid);
    if (fd < 0) return std::unexpected(comune::errore_da_errno(errno));
    return std::shared_ptr<Maniglia>(new Maniglia(pid, fd));
}

Maniglia::~Maniglia() {
    // A child nobody reaped is reaped now if it has ended, so that it leaves no zombie.
    if (!codice_ && !in_esecuzione()) {
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG);
    }
    ::close(fd_);
}

Risultato<std::uint32_t> Maniglia::aspetta() {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // Blocks until the pidfd becomes readable, which happens when the process ends; EINTR
        // restarts the poll.
        const int r = ::poll(&p, 1, -1);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return std::unexpected(comune::errore_da_errno(errno));
    }
    // Several threads may get past the poll. Under the mutex only the first reaps with waitid and
    // stores the code; the others return the stored copy, because a second waitid would fail.
    std::lock_guard lock(m_);
    if (codice_) return *codice_;
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED) == 0) break;
        if (errno != EINTR) return std::unexpected(comune::errore_da_errno(errno));
    }
    // terminata_ set by termina makes a SIGKILL read as CODICE_FINE_FORZATA.
    codice_ = codice_da_siginfo(info, terminata_.load());
    return *codice_;
}

bool Maniglia::in_esecuzione() const {
    pollfd p{fd_, POLLIN, 0};
    // No ready descriptor means the process has not ended; a poll error also returns false.
    return ::poll(&p, 1, 0) == 0;
}

Risultato<void> Maniglia::termina() {
    // Marked before the signal leaves, so that the end it causes is read as ours.
    const bool prima = terminata_.exchange(true);
    // ESRCH, a process already gone, counts as success. On any other failure the flag is restored,
    // so an end not caused here is not reported as forced.
    if (pidfd_send_signal(fd_, SIGKILL) != 0 && errno != ESRCH) {
        terminata_.store(prima);
        return std::unexpected(comune::errore_da_errno(errno));
    }
    return {};
}

Risultato<std::shared_ptr<Maniglia>> avvia_con_maniglia(const Comando& c) {
    auto pid = avvia(c);
    if (!pid) return std::unexpected(pid.error());
    return Maniglia::di(*pid);
}

Risultato<pid_t> avvia_staccato(const Comando& c) {
    Comando staccato = c;
    // The detached program always gets a process group of its own.
    staccato.nuovo_gruppo = true;
    auto pid = avvia(staccato);
    if (!pid) return pid;
    // Nobody waits for it: a thread of ours reaps it so that it leaves no zombie.
    std::thread([p = *pid] {
        int stato = 0;
        while (::waitpid(p, &stato, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

// Example: "C:\Prog Files\a.exe" -x "b c" yields C:\Prog Files\a.exe, -x and b c. An empty line
// yields one empty program name.
std::vector<std::string> argomenti_da_riga(std::string_view riga) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    // The program: no escapes, up to the closing quote or the first blank.
    std::string programma;
    if (i < riga.size() && riga[i] == '"') {
        ++i;
        while (i < riga.size() && riga[i] != '"') programma += riga[i++];
        // An unclosed quote makes the program run to the end of the line.
        if (i < riga.size()) ++i;
    } else {
        while (i < riga.size() && !blank(riga[i])) programma += riga[i++];
    }
    out.push_back(std::move(programma));
    for (;;) {
        while (i < riga.size() && blank(riga[i])) ++i;
        if (i >= riga.size()) break;
        std::string arg;
        bool tra_virgolette = false;
        // Inside quotes a blank belongs to the argument; outside quotes it ends the argument.
        while (i < riga.size() && (tra_virgolette || !blank(riga[i]))) {
            if (riga[i] == '\\') {
                std::size_t n = 0;
                while (i < riga.size() && riga[i] == '\\') ++n, ++i;
                if (i < riga.size() && riga[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    // Backslashes not followed by a quote are copied unchanged, so a\\b keeps
                    // both.
                    arg.append(n, '\\');
                }
            } else if (riga[i] == '"') {
                if (tra_virgolette && i + 1 < riga.size() && riga[i + 1] == '"') {
                    arg += '"';  // "" inside quotes: a literal quote
                    i += 2;
                } else {
                    tra_virgolette = !tra_virgolette;
                    ++i;
                }
            } else {
                arg += riga[i++];
            }
        }
        // A quoted empty argument "" still adds an empty string.
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace piattaforma::processo
