/*
 * Tests the bounded channel made by crea_canale: a receive with a deadline, the capacity limit on
 * prova_invio, the close after the last sender leaves once queued values drain, refused sends
 * after the receiver closes, and the observer called on each value and on the end of the senders.
 */
#include <cloud_link/canale.hpp>
#include <cloud_link/compito.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace cloud_link {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

template <class T>
std::string descrivi(const Ricezione<T>& r) {
    if (std::holds_alternative<Scaduto>(r)) return "scaduto";
    if (std::holds_alternative<Chiuso>(r)) return "chiuso";
    return "valore " + std::to_string(std::get<T>(r));
}

TEST(Canale, ScadenzaValoriEChiusuraDopoLUltimoMittente) {
    asio::io_context ioc;
    // Capacity 2, so the third prova_invio reports Pieno instead of waiting.
    auto [m, r] = crea_canale<int>(ioc.get_executor(), 2);
    std::vector<std::string> visto;
    asio::co_spawn(
        ioc,
        [&, m = std::move(m), r = std::move(r)]() mutable -> asio::awaitable<void> {
            // Nothing has been sent yet, so the 20 ms deadline runs out.
            visto.push_back(descrivi(co_await r.ricevi_entro(std::chrono::steady_clock::now() + 20ms)));
            EXPECT_EQ(m.prova_invio(1), Mittente<int>::Esito::Inviato);
            EXPECT_EQ(m.prova_invio(2), Mittente<int>::Esito::Inviato);
            EXPECT_EQ(m.prova_invio(3), Mittente<int>::Esito::Pieno);
            visto.push_back(descrivi(co_await r.ricevi_entro(std::chrono::steady_clock::now() + 20ms)));
            m.lascia();
            // What was queued still arrives after the last sender went.
            visto.push_back(descrivi(co_await r.ricevi_entro(std::nullopt)));
            visto.push_back(descrivi(co_await r.ricevi_entro(std::nullopt)));
        },
        asio::detached);
    ioc.run();
    EXPECT_EQ(visto, (std::vector<std::string>{"scaduto", "valore 1", "valore 2", "chiuso"}));
}

TEST(Canale, UnRicevitoreAndatoRifiutaGliInvii) {
    asio::io_context ioc;
    auto [m, r] = crea_canale<int>(ioc.get_executor(), 1);
    r.chiudi();
    // Once the receiver has closed, both the immediate send and the awaited invia fail, the latter
    // yielding false.
    EXPECT_EQ(m.prova_invio(1), Mittente<int>::Esito::Chiuso);
    auto f = asio::co_spawn(ioc, m.invia(2), asio::use_future);
    ioc.run();
    EXPECT_FALSE(f.get());
}

TEST(Canale, LOsservatoreSaDiOgniValoreEDellaFineDeiMittenti) {
    asio::io_context ioc;
    auto [m, r] = crea_canale<int>(ioc.get_executor(), 4);
    EXPECT_EQ(m.prova_invio(1), Mittente<int>::Esito::Inviato);  // before anyone watched
    int avvisi = 0;
    // A value was already queued, so osserva calls back at once.
    r.osserva([&] { ++avvisi; });
    EXPECT_EQ(avvisi, 1);
    EXPECT_TRUE(r.pronto());
    EXPECT_EQ(r.prova(), 1);
    EXPECT_FALSE(r.pronto());
    EXPECT_EQ(m.prova_invio(2), Mittente<int>::Esito::Inviato);
    EXPECT_EQ(avvisi, 2);
    EXPECT_EQ(r.prova(), 2);
    m.lascia();
    // The last sender leaving counts as one more notice: pronto turns true while prova gives
    // nullopt and finito is true.
    EXPECT_EQ(avvisi, 3);
    EXPECT_TRUE(r.pronto());
    EXPECT_EQ(r.prova(), std::nullopt);
    EXPECT_TRUE(r.finito());
}

}  // namespace
}  // namespace cloud_link
