// The relay between the sessions and the service: the slot changes before each event goes out,
// and the end of the sessions' channel ends the service's.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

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
    auto [sessioni, dal_server] = comune::canale::illimitato<EventoSessione>(io.get_executor());
    auto [posto, eventi] = collega_viewer(io.get_executor(), std::move(dal_server));

    {
        auto [verso_viewer, testi] = comune::canale::illimitato<std::string>(io.get_executor());
        ASSERT_EQ(sessioni.prova_invio(SessioneCollegata{std::move(verso_viewer)}), comune::canale::EsitoInvio::Inviato);
        ASSERT_EQ(prossimo(io, eventi), EventoViewer::collegato());
        ASSERT_TRUE(manda_al_viewer(*posto, "offerta"));
        auto testo = testi.prova_a_ricevere();
        EXPECT_EQ(std::get<std::string>(testo), "offerta");

        ASSERT_EQ(sessioni.prova_invio(SessioneRisposta{"v=0"}), comune::canale::EsitoInvio::Inviato);
        EXPECT_EQ(prossimo(io, eventi), EventoViewer::risposta("v=0"));
    }
    // The session's receiver is gone but the relay has not emptied the slot yet.
    EXPECT_EQ(manda_al_viewer(*posto, "tardi").error().testo(), "il viewer si è scollegato proprio ora");

    ASSERT_EQ(sessioni.prova_invio(SessioneScollegata{}), comune::canale::EsitoInvio::Inviato);
    ASSERT_EQ(prossimo(io, eventi), EventoViewer::scollegato());
    EXPECT_EQ(manda_al_viewer(*posto, "nessuno").error().testo(), "nessun viewer collegato");

    // The server's state (the last sender) is gone: the service's channel ends.
    { auto via = std::move(sessioni); }
    EXPECT_EQ(prossimo(io, eventi), std::nullopt);
}

TEST(PonteViewer, ServizioCheNonAscoltaPiuFermaIlPonte) {
    asio::io_context io;
    auto [sessioni, dal_server] = comune::canale::illimitato<EventoSessione>(io.get_executor());
    {
        auto [posto, eventi] = collega_viewer(io.get_executor(), std::move(dal_server));
    }
    ASSERT_EQ(sessioni.prova_invio(SessioneRisposta{"v=0"}), comune::canale::EsitoInvio::Inviato);
    io.run_for(std::chrono::milliseconds(50));
    // The relay ended with its receiver: a session sees its events refused.
    EXPECT_EQ(sessioni.prova_invio(SessioneScollegata{}), comune::canale::EsitoInvio::Chiuso);
}

}  // namespace
