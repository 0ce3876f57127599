/*
 * Tests for the canale channels: bounded and unbounded channels on an Asio executor, channels
 * between threads with blocking receive, and the Sveglia wake-up. Tests that only need a result
 * run one coroutine to completion through esegui. Tests that must watch a sender or receiver while
 * it is suspended spawn it detached instead, then step the io_context with poll before acting. The
 * checks cover refusal at capacity, closing from either side, deadlines that leave the channel
 * usable, and wake-ups arriving from other threads.
 */
#include <comune/canale.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace comune::canale;
using namespace std::chrono_literals;

namespace {

// Runs one coroutine to completion on io and returns its result; fut.get rethrows anything the
// coroutine threw. restart is needed because run leaves io_context stopped, and without it the
// next esegui on the same io would return at once.
template <class F>
auto esegui(asio::io_context& io, F f) {
    auto fut = asio::co_spawn(io, std::move(f), asio::use_future);
    io.run();
    io.restart();
    return fut.get();
}

}  // namespace

// With capacity 2, the third prova_invio gets Pieno back immediately instead of suspending.
TEST(Canale, LimitatoRifiutaOltreLaCapienzaSenzaAspettare) {
    asio::io_context io;
    auto [tx, rx] = limitato<int>(io.get_executor(), 2);
    EXPECT_EQ(tx.prova_invio(1), EsitoInvio::Inviato);
    EXPECT_EQ(tx.prova_invio(2), EsitoInvio::Inviato);
    EXPECT_EQ(tx.prova_invio(3), EsitoInvio::Pieno);
    // A stop request still goes in, behind what was there.
    EXPECT_EQ(tx.invio_oltre_capienza(4), EsitoInvio::Inviato);
    std::vector<int> visti;
    for (;;) {
        auto r = rx.prova_a_ricevere();
        // The drain ends at the first non-value. It must be Vuoto rather than Chiuso, because tx
        // is still alive.
        if (!std::holds_alternative<int>(r)) {
            EXPECT_TRUE(std::holds_alternative<Vuoto>(r));
            break;
        }
        visti.push_back(std::get<int>(r));
    }
    EXPECT_EQ(visti, (std::vector<int>{1, 2, 4}));
}

// Two copies of the sender exist; the receive loop sees the end (an empty optional) only after
// both have left and both queued values have been taken.
TEST(Canale, ChiusoQuandoIMittentiSonoAndatiDopoAverLoSvuotato) {
    asio::io_context io;
    auto [tx, rx] = illimitato<std::string>(io.get_executor());
    auto copia = tx;
    tx.prova_invio("a");
    tx.lascia();
    copia.prova_invio("b");
    copia.lascia();
    auto valori = esegui(io, [&rx]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> v;
        while (auto x = co_await rx.ricevi()) v.push_back(*x);
        co_return v;
    });
    EXPECT_EQ(valori, (std::vector<std::string>{"a", "b"}));
}

// Once the receiver closes, prova_invio, invio_oltre_capienza and invia all report the closure,
// and invia completes with false.
TEST(Canale, MittenteSaQuandoIlRicevitoreSeNeVa) {
    asio::io_context io;
    auto [tx, rx] = limitato<int>(io.get_executor(), 1);
    EXPECT_TRUE(tx.aperto());
    rx.chiudi();
    EXPECT_FALSE(tx.aperto());
    EXPECT_EQ(tx.prova_invio(1), EsitoInvio::Chiuso);
    EXPECT_EQ(tx.invio_oltre_capienza(1), EsitoInvio::Chiuso);
    EXPECT_FALSE(esegui(io, [&tx]() -> asio::awaitable<bool> { co_return co_await tx.invia(5); }));
}

// A deadline that passes leaves the channel whole: a buffered channel keeps buffering and the
// next receive still gets what comes later (the fault Asio 1.81 has after a cancelled receive).
TEST(Canale, UnaScadenzaNonRompeIlCanale) {
    // The first receive on an empty channel times out. Filling all 4 slots and then getting Pieno
    // on a fifth send shows the buffer still works. Four receives with generous deadlines then
    // return the values in order.
    asio::io_context io;
    auto [tx, rx] = limitato<int>(io.get_executor(), 4);
    auto r = esegui(io, [&rx]() -> asio::awaitable<Ricezione<int>> {
        co_return co_await rx.ricevi_entro(Orologio::now() + 20ms);
    });
    EXPECT_TRUE(std::holds_alternative<Scaduto>(r));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tx.prova_invio(i), EsitoInvio::Inviato);
    EXPECT_EQ(tx.prova_invio(9), EsitoInvio::Pieno);
    auto tutti = esegui(io, [&rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> v;
        for (int i = 0; i < 4; ++i) {
            auto x = co_await rx.ricevi_entro(Orologio::now() + 5s);
            v.push_back(std::get<int>(x));
        }
        co_return v;
    });
    EXPECT_EQ(tutti, (std::vector<int>{0, 1, 2, 3}));
}

// Capacity 1 is already full, so invia(2) suspends. poll runs only ready handlers, which lets the
// test see the sender parked with one value still queued.
TEST(Canale, InviaAspettaIlPostoELoOttieneQuandoSiRiceve) {
    asio::io_context io;
    auto [tx, rx] = limitato<int>(io.get_executor(), 1);
    tx.prova_invio(1);
    bool secondo = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { secondo = co_await tx.invia(2); }, asio::detached);
    io.poll();
    EXPECT_FALSE(secondo);
    EXPECT_EQ(rx.in_coda(), 1u);
    auto primo = rx.prova_a_ricevere();
    EXPECT_EQ(std::get<int>(primo), 1);
    // A lost wake-up leaves the sender waiting: the test ends on its own deadline, not the suite's.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(secondo) << "il mittente in attesa non si e' svegliato";
    EXPECT_EQ(std::get<int>(rx.prova_a_ricevere()), 2);
}

// esito is an optional so that a send that has not finished yet can be told apart from one that
// finished with false.
TEST(Canale, InviaInAttesaFinisceSeIlRicevitoreSeNeVa) {
    asio::io_context io;
    auto [tx, rx] = limitato<int>(io.get_executor(), 1);
    tx.prova_invio(1);
    std::optional<bool> esito;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { esito = co_await tx.invia(2); }, asio::detached);
    io.poll();
    EXPECT_FALSE(esito);
    rx.chiudi();
    io.run();
    ASSERT_TRUE(esito);
    EXPECT_FALSE(*esito);
}

// A task that closes a receiver another task is waiting on: the wait ends as closed.
TEST(Canale, ChiudereDuranteUnaRicezioneLaFinisceComeChiusa) {
    // Both receive paths are checked, with and without a deadline. Each must end as closed when
    // chiudi is called while it waits.
    for (const bool con_scadenza : {false, true}) {
        SCOPED_TRACE(con_scadenza);
        asio::io_context io;
        auto [tx, rx] = limitato<int>(io.get_executor(), 1);
        auto condiviso = std::make_shared<Ricevitore<int>>(std::move(rx));
        std::optional<bool> chiuso;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                if (con_scadenza) chiuso = std::holds_alternative<Chiuso>(co_await condiviso->ricevi_entro(Orologio::now() + 10s));
                else chiuso = !(co_await condiviso->ricevi());
            },
            asio::detached);
        io.poll();
        EXPECT_FALSE(chiuso);
        condiviso->chiudi();
        io.run();
        ASSERT_TRUE(chiuso);
        EXPECT_TRUE(*chiuso);
        // Closing from the receiving side is also visible to the sender afterwards.
        EXPECT_EQ(tx.prova_invio(1), EsitoInvio::Chiuso);
    }
}

// One task waiting on many channels through one shared wake-up, senders on other threads.
TEST(Canale, UnaSvegliaCondivisaTraPiuCanaliEThread) {
    // Both receivers ring the same Sveglia. The coroutine polls both channels and waits only when
    // neither gave a value. Each channel reports Chiuso once its sender, owned by its thread's
    // lambda, is destroyed. Each channel carries 0..N-1, so the expected sum is 2 · N(N-1)/2 =
    // 3,998,000 for N = 2000.
    asio::io_context io;
    auto [tx1, rx1] = illimitato<int>(io.get_executor());
    auto [tx2, rx2] = limitato<int>(io.get_executor(), 16);
    auto sveglia = std::make_shared<Sveglia>(io.get_executor());
    rx1.osserva(sveglia);
    rx2.osserva(sveglia);
    constexpr int N = 2000;
    std::thread a([t = std::move(tx1)]() mutable {
        for (int i = 0; i < N; ++i) t.prova_invio(i);
    });
    std::thread b([t = std::move(tx2)]() mutable {
        // The bounded channel holds 16 values, so this sender spins with yield on Pieno until the
        // coroutine drains it.
        for (int i = 0; i < N; ++i)
            while (t.prova_invio(i) == EsitoInvio::Pieno) std::this_thread::yield();
    });
    auto somma = esegui(io, [&]() -> asio::awaitable<long> {
        long s = 0;
        bool fine1 = false, fine2 = false;
        while (!fine1 || !fine2) {
            bool preso = false;
            for (auto* rx : {&rx1, &rx2}) {
                auto r = rx->prova_a_ricevere();
                if (auto* v = std::get_if<int>(&r)) {
                    s += *v;
                    preso = true;
                } else if (std::holds_alternative<Chiuso>(r)) {
                    (rx == &rx1 ? fine1 : fine2) = true;
                }
            }
            // The 10 s deadline bounds the cost of a lost wake-up; after any wake-up the loop
            // polls both channels again.
            if (!preso && (!fine1 || !fine2)) co_await sveglia->aspetta(Orologio::now() + 10s);
        }
        co_return s;
    });
    a.join();
    b.join();
    EXPECT_EQ(somma, 2L * N * (N - 1) / 2);
}

// These channels need no executor; ricevi_bloccante blocks the calling thread, with an optional
// deadline.
TEST(Canale, RicezioneBloccanteTraFiliConScadenza) {
    auto [tx, rx] = illimitato_tra_fili<std::string>();
    // Nothing sent: the deadline ends the wait and leaves the channel usable.
    EXPECT_TRUE(std::holds_alternative<Scaduto>(rx.ricevi_bloccante(Orologio::now() + 20ms)));
    std::thread mittente([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(tx.prova_invio("uno"), EsitoInvio::Inviato);
        EXPECT_EQ(tx.prova_invio("due"), EsitoInvio::Inviato);
    });
    // With no deadline, this blocks until the sender's first value arrives about 20 ms later.
    auto primo = rx.ricevi_bloccante();
    ASSERT_TRUE(std::holds_alternative<std::string>(primo));
    EXPECT_EQ(std::get<std::string>(primo), "uno");
    mittente.join();
    // The sender is gone: what was queued still comes, then the end.
    auto secondo = rx.ricevi_bloccante(Orologio::now() + 10s);
    ASSERT_TRUE(std::holds_alternative<std::string>(secondo));
    EXPECT_EQ(std::get<std::string>(secondo), "due");
    EXPECT_TRUE(std::holds_alternative<Chiuso>(rx.ricevi_bloccante()));

    auto [tx2, rx2] = illimitato_tra_fili<int>();
    { auto via = std::move(rx2); }
    EXPECT_EQ(tx2.prova_invio(1), EsitoInvio::Chiuso);
}

// aspetta returns false at its deadline and true if rung. Two suona calls before a wait count as
// one ring, as the third wait shows.
TEST(Sveglia, AspettaFinoAllaScadenzaOAlSuono) {
    asio::io_context io;
    Sveglia s(io.get_executor());
    EXPECT_FALSE(esegui(io, [&]() -> asio::awaitable<bool> { co_return co_await s.aspetta(Orologio::now() + 5ms); }));
    s.suona();
    s.suona();
    EXPECT_TRUE(esegui(io, [&]() -> asio::awaitable<bool> { co_return co_await s.aspetta(Orologio::now() + 5s); }));
    // Consumed: the next wait runs to its deadline.
    EXPECT_FALSE(esegui(io, [&]() -> asio::awaitable<bool> { co_return co_await s.aspetta(Orologio::now() + 5ms); }));
}
