// Round trips of envelopes over a named pipe, against a raw socket ping-pong of the same bytes
// with the same 4096-byte reads. Targets: within 1.5x of the raw socket for a Heartbeat and
// within 1.2x for a 1 MiB SignalingOut.
//
//   ipc-win-bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ipc_win/pipe.hpp>

namespace {

namespace asio = boost::asio;
using namespace ipc_win;
using asio::local::stream_protocol;

// A small envelope with a fixed timestamp and an empty heartbeat body.
Busta heartbeat() {
    Busta b;
    b.set_ts_ms(1765612800123);
    b.mutable_heartbeat();
    return b;
}

Busta signaling_1mib() {
    Busta b;
    b.set_ts_ms(1765612800123);
    std::string payload(1 << 20, 'v');
    // Fills the 1 MiB payload with a repeating alphabet, `'a' + i % 26`: for example, i = 27 gives
    // `'b'`.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    b.mutable_signaling_out()->set_payload(std::move(payload));
    b.mutable_signaling_out()->set_dtls_fingerprint(
        "sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89");
    return b;
}

// An echo peer on its own thread and io_context.
class Eco {
public:
    // The work guard keeps `io_.run()` from returning while no work is queued. The members are
    // declared `io_`, `guardia_`, then `filo_`, so the thread starts only after the context and
    // the guard exist.
    Eco() : guardia_(io_.get_executor()), filo_([this] { io_.run(); }) {}
    // Drops the guard and stops the context so `run()` returns, then joins the thread before the
    // members are destroyed.
    ~Eco() {
        guardia_.reset();
        io_.stop();
        filo_.join();
    }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guardia_;
    std::thread filo_;
};

// Echoes each envelope back unchanged; a failed read (closed pipe included) or a failed write ends
// the loop.
asio::awaitable<void> eco_buste(Pipe pipe) {
    LettorePipe lettore;
    for (;;) {
        auto b = co_await pipe::leggi_busta(pipe, lettore);
        if (!b) co_return;
        if (!co_await pipe::scrivi_busta(pipe, *b)) co_return;
    }
}

void giri_di_buste(benchmark::State& state, Busta busta) {
    char modello[] = "/tmp/ipc-bench-XXXXXX";
    // Each run gets its own fresh folder, named in `TOLVA_PIPE_DIR` and removed at the end.
    const std::filesystem::path cartella = ::mkdtemp(modello);
    ::setenv("TOLVA_PIPE_DIR", cartella.c_str(), 1);
    const std::string nome = R"(\\.\pipe\bench)";

    Eco eco;
    // The server exists before the client connects; the accept and the echo loop run on the echo
    // thread.
    auto server = ServerPipe::nuovo(nome, AccessoPipe::utenti_interattivi());
    asio::co_spawn(
        eco.io(),
        [&server]() -> asio::awaitable<void> {
            auto p = co_await pipe::accetta(server);
            if (p) co_await eco_buste(std::move(*p));
        },
        asio::detached);

    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // `connetti` retries a missing or busy pipe, by default for 2 s every 50 ms, which
            // covers the accept coroutine not yet having its instance.
            auto client = co_await pipe::connetti(nome);
            if (!client) {
                state.SkipWithError(client.error().testo().c_str());
                co_return;
            }
            LettorePipe lettore;
            for (auto _ : state) {
                // One benchmark iteration is a full round trip: write one envelope, then read its
                // echo.
                if (!co_await pipe::scrivi_busta(*client, busta)) break;
                auto indietro = co_await pipe::leggi_busta(*client, lettore);
                if (!indietro) {
                    state.SkipWithError(indietro.error().testo().c_str());
                    break;
                }
                benchmark::DoNotOptimize(indietro->ts_ms());
            }
        },
        asio::detached);
    // Returns once the client coroutine finishes. Leaving scope destroys the server and then
    // `eco`, which stops the echo thread.
    io.run();
    // Counts both directions of the body plus its 4-byte length prefix: a 10-byte body gives 28
    // bytes per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * (busta.ByteSizeLong() + 4)));
    std::filesystem::remove_all(cartella);
}

// The same frame bytes, raw, done the fastest way a socket allows: non-blocking attempts, waiting
// for readiness only when the socket has nothing (or no room), reads of at most 4096 bytes.
asio::awaitable<void> leggi_tutto(stream_protocol::socket& s, std::vector<char>& dove, std::size_t n) {
    std::size_t letti = 0;
    while (letti < n) {
        boost::system::error_code ec;
        // Reads are capped at 4096 bytes to match the pipe side. On the non-blocking socket an
        // empty read returns `would_block` with 0 bytes, and only then does the coroutine wait for
        // readiness.
        letti += s.read_some(asio::buffer(dove.data() + letti, std::min<std::size_t>(4096, n - letti)), ec);
        if (ec == asio::error::would_block) co_await s.async_wait(stream_protocol::socket::wait_read, asio::use_awaitable);
        else if (ec) throw boost::system::system_error(ec);
    }
}

asio::awaitable<void> scrivi_tutto(stream_protocol::socket& s, const void* dati, std::size_t n) {
    std::size_t scritti = 0;
    while (scritti < n) {
        boost::system::error_code ec;
        // Writes are not capped; a partial write just advances `scritti` and tries again.
        scritti += s.write_some(asio::buffer(static_cast<const char*>(dati) + scritti, n - scritti), ec);
        if (ec == asio::error::would_block) co_await s.async_wait(stream_protocol::socket::wait_write, asio::use_awaitable);
        else if (ec) throw boost::system::system_error(ec);
    }
}

void giri_grezzi(benchmark::State& state, Busta busta) {
    const auto corpo = busta::codifica(busta);
    // The same length prefix and body that `scrivi_busta` sends, built once outside the timed
    // loop.
    const auto cornice = *pipe::incornicia(corpo);
    const std::size_t n = cornice.size();

    Eco eco;
    asio::io_context io;
    stream_protocol::socket mio(io), suo(eco.io());
    asio::local::connect_pair(mio, suo);
    // Non-blocking mode makes `read_some` and `write_some` return `would_block` instead of
    // blocking a thread, which is what the two helpers expect.
    mio.non_blocking(true);
    suo.non_blocking(true);
    // The echo loop never ends by itself; a socket error thrown by the helpers ends it, and the
    // handler drops the exception.
    asio::co_spawn(
        eco.io(),
        [&suo, n]() -> asio::awaitable<void> {
            std::vector<char> b(n);
            for (;;) {
                co_await leggi_tutto(suo, b, n);
                co_await scrivi_tutto(suo, b.data(), n);
            }
        },
        [](std::exception_ptr) {});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<char> indietro(n);
            for (auto _ : state) {
                co_await scrivi_tutto(mio, cornice.data(), n);
                co_await leggi_tutto(mio, indietro, n);
                benchmark::DoNotOptimize(indietro.data());
            }
        },
        asio::detached);
    io.run();
    // Closing this end makes the echo peer's next read fail, ending its coroutine before `eco` is
    // destroyed.
    mio.close();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}

void BM_Busta_Heartbeat(benchmark::State& s) { giri_di_buste(s, heartbeat()); }
void BM_Grezzo_Heartbeat(benchmark::State& s) { giri_grezzi(s, heartbeat()); }
void BM_Busta_SignalingOut_1MiB(benchmark::State& s) { giri_di_buste(s, signaling_1mib()); }
void BM_Grezzo_SignalingOut_1MiB(benchmark::State& s) { giri_grezzi(s, signaling_1mib()); }

// Real time, because each round trip spans two threads and CPU time of the calling thread alone
// would undercount it.
BENCHMARK(BM_Busta_Heartbeat)->UseRealTime();
BENCHMARK(BM_Grezzo_Heartbeat)->UseRealTime();
BENCHMARK(BM_Busta_SignalingOut_1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Grezzo_SignalingOut_1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
