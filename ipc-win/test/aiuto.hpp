#pragma once
// What the pipe tests share: a temporary pipe folder, an io_context on its own thread, and a peer
// process driven line by line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace prova {

namespace asio = boost::asio;

// A fresh pipe folder for the test, reachable by other users (the access-list tests run a peer as
// nobody).
class CartellaPipe {
public:
    CartellaPipe() {
        std::string modello = (std::filesystem::temp_directory_path() / "ipc-pipe-XXXXXX").string();
        cartella_ = ::mkdtemp(modello.data());
        std::filesystem::permissions(cartella_, std::filesystem::perms(0755));
        ::setenv("TOLVA_PIPE_DIR", cartella_.c_str(), 1);
    }
    ~CartellaPipe() {
        std::error_code ec;
        std::filesystem::remove_all(cartella_, ec);
    }
    const std::filesystem::path& percorso() const { return cartella_; }

private:
    std::filesystem::path cartella_;
};

// Hands a coroutine's result to a future (co_spawn's own futures want default-constructible results).
template <class T>
asio::awaitable<void> consegna(asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
    p->set_value(co_await std::move(a));
}

// An io_context running on its own thread while the test thread waits on futures.
class Fondo {
public:
    Fondo() : guardia_(io_.get_executor()), filo_([this] { io_.run(); }) {}
    ~Fondo() {
        guardia_.reset();
        io_.stop();
        filo_.join();
    }
    asio::io_context& io() { return io_; }

    template <class T>
    std::future<T> avvia(asio::awaitable<T> a) {
        auto p = std::make_shared<std::promise<T>>();
        auto f = p->get_future();
        asio::co_spawn(io_, consegna(std::move(a), std::move(p)), asio::detached);
        return f;
    }
    // The end of an operation started with avvia; a hang fails the test instead of blocking the
    // suite (the operation still uses the test's objects, so the test cannot go on without it).
    template <class T>
    T attendi(std::future<T>& f) {
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "operazione mai finita";
            std::abort();
        }
        return f.get();
    }
    // Runs the operation to its end, as above.
    template <class T>
    T esegui(asio::awaitable<T> a) {
        auto f = avvia(std::move(a));
        return attendi(f);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guardia_;
    std::thread filo_;
};

// The peer program (ipc-win-pari), optionally as another user.
class Pari {
public:
    explicit Pari(std::optional<uid_t> utente = std::nullopt) {
        const char* bin = std::getenv("TOLVA_BIN");
        const std::string programma = std::string(bin ? bin : ".") + "/ipc-win-pari";
        int dentro[2], fuori[2];
        if (::pipe2(dentro, O_CLOEXEC) != 0 || ::pipe2(fuori, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(dentro[0], 0);
            ::dup2(fuori[1], 1);
            if (utente && (::setgid(*utente) != 0 || ::setuid(*utente) != 0)) ::_exit(126);
            ::execl(programma.c_str(), programma.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(dentro[0]);
        ::close(fuori[1]);
        scrivi_ = dentro[1];
        leggi_ = fuori[0];
    }
    ~Pari() {
        ::close(scrivi_);
        ::close(leggi_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Sends one command and returns its answer line.
    std::string comando(const std::string& riga) {
        const std::string con_fine = riga + "\n";
        if (::write(scrivi_, con_fine.data(), con_fine.size()) != static_cast<ssize_t>(con_fine.size())) return "scrittura fallita";
        std::string risposta;
        for (;;) {
            pollfd p{leggi_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return "nessuna risposta";
            char c;
            if (::read(leggi_, &c, 1) != 1) return "fine del pari";
            if (c == '\n') return risposta;
            risposta += c;
        }
    }

    // Ends the peer and waits for it: its pipe ends are closed by the system.
    void termina() {
        comando("esci");
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int scrivi_ = -1;
    int leggi_ = -1;
};

}  // namespace prova
