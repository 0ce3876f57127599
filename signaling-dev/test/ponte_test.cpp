// The relay between the sessions and the service: the slot changes before each event goes out,
// and the end of the sessions' channel ends the service's.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signaling_dev/signaling_dev.hpp>

namespace {

namespace asio = boost::asio;
using namespace signaling_dev;

// Runs the context until the service's next event (or the end of its channel) is there.
std::optional<EventoViewer> prossimo(asio::io_context& io, Ricevitore<EventoViewer>& eventi) {
    auto futuro = asio::co_spawn(io, eventi.ricevi(), asio::use_future);
    for (int i = 0; i < 1000 && futuro.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return futuro.get();
}

TEST(PonteViewer, IlPostoCambiaPrimaDellEventoEFinisceConLeSessioni) {
    asio::io_context io;
    auto [sessioni, dal_server] = canale_illimitato<EventoSessione>(io.get_executor());
    auto [posto, eventi] = collega_viewer(io.get_executor(), std::move(dal_server));

    {
        auto [verso_viewer, testi] = canale_illimitato<std::string>(io.get_executor());
        ASSERT_TRUE(sessioni.manda(SessioneCollegata{std::move(verso_viewer)}));
        ASSERT_EQ(prossimo(io, eventi), EventoViewer::collegato());
        ASSERT_TRUE(manda_al_viewer(*posto, "offerta"));
        EXPECT_EQ(testi.prova_a_ricevere(), "offerta");

        ASSERT_TRUE(sessioni.manda(SessioneRisposta{"v=0"}));
        EXPECT_EQ(prossimo(io, eventi), EventoViewer::risposta("v=0"));
    }
    // The session's receiver is gone but the relay has not emptied the slot yet.
    EXPECT_EQ(manda_al_viewer(*posto, "tardi").error().testo(), "il viewer si è scollegato proprio ora");

    ASSERT_TRUE(sessioni.manda(SessioneScollegata{}));
    ASSERT_EQ(prossimo(io, eventi), EventoViewer::scollegato());
    EXPECT_EQ(manda_al_viewer(*posto, "nessuno").error().testo(), "nessun viewer collegato");

    // The server's state (the last sender) is gone: the service's channel ends.
    { auto via = std::move(sessioni); }
    EXPECT_EQ(prossimo(io, eventi), std::nullopt);
}

TEST(PonteViewer, ServizioCheNonAscoltaPiuFermaIlPonte) {
    asio::io_context io;
    auto [sessioni, dal_server] = canale_illimitato<EventoSessione>(io.get_executor());
    {
        auto [posto, eventi] = collega_viewer(io.get_executor(), std::move(dal_server));
    }
    ASSERT_TRUE(sessioni.manda(SessioneRisposta{"v=0"}));
    io.run_for(std::chrono::milliseconds(50));
    // The relay ended with its receiver: a session sees its events refused.
    EXPECT_FALSE(sessioni.manda(SessioneScollegata{}));
}

}  // namespace
