// The service manager stand-in: the refusal outside the manager, signals as controls (also those
// that come before the handler), status reports as notification datagrams.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <cartella_prova.hpp>
#include <piattaforma/gestore_servizi.hpp>

namespace {

namespace gs = piattaforma::gestore_servizi;
using namespace std::chrono_literals;

struct Ambiente {
    Ambiente(const char* invocazione, const std::string& notifica) {
        if (invocazione) ::setenv("INVOCATION_ID", invocazione, 1);
        else ::unsetenv("INVOCATION_ID");
        ::setenv("NOTIFY_SOCKET", notifica.c_str(), 1);
    }
    ~Ambiente() {
        ::unsetenv("INVOCATION_ID");
        ::unsetenv("NOTIFY_SOCKET");
    }
};

TEST(GestoreServizi, FuoriDalGestoreRifiuta1063) {
    Ambiente amb(nullptr, "");
    bool chiamato = false;
    const auto r = gs::avvia_dispatcher("tolva-agent", [&](std::vector<std::string>) { chiamato = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().codice(), 1063);
    EXPECT_FALSE(chiamato);
    EXPECT_FALSE(gs::registra_gestore("tolva-agent", [](auto, auto, auto) { return 0u; }));
}

TEST(GestoreServizi, SegnaliComeControlliAncheSeArrivanoPrima) {
#if defined(__SANITIZE_THREAD__)
    // The signals go to the process: one that lands on this thread, the dispatcher waiting in read()
    // on the pipe the handler writes to, is held by the thread checker until that thread next
    // leaves a call the checker wraps, and read() is not one it counts as blocking: the control
    // comes only when the pipe's next byte does, after the entry has stopped waiting for it. The
    // product is right; the checker cannot see it here.
    GTEST_SKIP() << "the thread checker holds the controls' signals while the dispatcher reads its pipe";
#endif
    CartellaProva cartella;
    const std::string percorso = (cartella / "notify").string();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, percorso.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Ambiente amb("prova", percorso);

    std::vector<std::uint32_t> visti;  // only the dispatcher's thread writes, the entry reads after
    std::atomic<int> quanti{0};
    std::vector<std::string> argomenti_visti;
    const auto r = gs::avvia_dispatcher("tolva-agent", [&](std::vector<std::string> argomenti) {
        argomenti_visti = argomenti;
        // Sent before the handler exists: delivered once it is registered.
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(100ms);
        auto h = gs::registra_gestore("tolva-agent", [&](std::uint32_t c, std::uint32_t, void*) {
            visti.push_back(c);
            ++quanti;
            return 0u;
        });
        ASSERT_TRUE(h);
        ASSERT_TRUE(gs::imposta_stato(*h, {.stato = gs::SERVICE_RUNNING}));
        for (const int s : {SIGINT, SIGRTMIN, SIGRTMIN + 1, SIGRTMIN + 2}) ::kill(::getpid(), s);
        for (int i = 0; i < 3000 && quanti < 5; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(gs::imposta_stato(*h, {.stato = gs::SERVICE_STOP_PENDING, .passo = 1, .attesa_ms = 30'000}));
        ASSERT_TRUE(gs::imposta_stato(*h, {.stato = gs::SERVICE_STOPPED,
                                           .codice_uscita_win32 = gs::ERROR_SERVICE_SPECIFIC_ERROR,
                                           .codice_uscita_servizio = 1}));
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(argomenti_visti, std::vector<std::string>{"tolva-agent"});
    // The one sent before the registration comes first; the others in any order.
    ASSERT_EQ(visti.size(), 5u);
    EXPECT_EQ(visti.front(), gs::SERVICE_CONTROL_STOP);
    std::sort(visti.begin(), visti.end());
    EXPECT_EQ(visti, (std::vector<std::uint32_t>{gs::SERVICE_CONTROL_STOP, gs::SERVICE_CONTROL_SHUTDOWN, 128, 129, 130}));

    std::vector<std::string> messaggi;
    for (int i = 0; i < 3; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 1000), 1);
        char buf[512];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        messaggi.emplace_back(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(messaggi[0], "READY=1\nSTATUS=in esecuzione");
    EXPECT_EQ(messaggi[1], "STOPPING=1\nSTATUS=in arresto (passo 1)\nEXTEND_TIMEOUT_USEC=30000000");
    EXPECT_EQ(messaggi[2], "STATUS=fermato (codice 1)\nEXIT_STATUS=1");
}

}  // namespace
