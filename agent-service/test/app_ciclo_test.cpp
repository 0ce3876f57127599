// The desktop-application server as the loop starts it: a lab session's viewer reaches
// tolva-connect --stato through the loop's session snapshot.
#include "banco_ciclo.hpp"

#include <cstdlib>

#include <piattaforma/pipe_nominata.hpp>
#include <tolva_agent/app/app.hpp>

namespace {

using namespace banco;

TEST(AppNelCiclo, StatoConLaSessioneInCorso) {
    // The bench is started with a helper script whose lines it hands on; everything below waits on
    // the log rather than on timing.
    Banco b({.copione_helper = "collega\nready\n"});
    b.avvia();
    ASSERT_TRUE(b.aspetta_riga("servizio: la pipe dell'applicazione desktop è aperta")) << b.tutte();
    // Its socket is laid down a moment after that line.
    const auto socket = piattaforma::pipe_nominata::percorso_di(tolva_agent::app::NOME_PIPE_APP);
    ASSERT_TRUE(socket);
    // The open-pipe log line comes before the socket file exists, so the test polls for the file
    // itself, up to 60 s.
    ASSERT_TRUE(Banco::aspetta([&] {
        std::error_code ec;
        return fs::exists(*socket, ec);
    }, 60s)) << b.tutte();
    ASSERT_TRUE(b.aspetta_riga("servizio: ciclo avviato")) << b.tutte();
    Viewer v(b.porta());
    // SessionStarted on the tray shows the viewer's session has reached the loop, so the snapshot
    // tolva-connect reads should hold it.
    ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "SessionStarted")) << b.tutte();

    const fs::path uscita = b.dati().parent_path() / "connect.txt";
    // XDG_DATA_HOME points tolva-connect at a user folder beside the data folder; stdout and
    // stderr both go to connect.txt, which is shown if the exit code is not zero.
    const std::string comando = "env XDG_DATA_HOME='" + (b.dati().parent_path() / "utente").string() + "' '" +
                                (fs::path(std::getenv("TOLVA_BIN")) / "tolva-connect").string() + "' --stato > '" +
                                uscita.string() + "' 2>&1";
    ASSERT_EQ(std::system(comando.c_str()), 0) << leggi(uscita);
    const std::string testo = leggi(uscita);
    ASSERT_NE(testo.find('{'), std::string::npos) << testo;
    // The output may carry text before the JSON, so parsing starts at the first '{'.
    const auto j = json::parse(testo.substr(testo.find('{')));
    EXPECT_EQ(j["servizio"], "attivo");
    EXPECT_EQ(j["modo"], "unattended");
    ASSERT_TRUE(j.contains("sessione")) << j.dump();
    EXPECT_EQ(j["sessione"]["chi"], "viewer di laboratorio") << j.dump();
    // Closing the viewer must end the session, seen as SessionEnded on the tray.
    v.chiudi();
    ASSERT_TRUE(b.aspetta_ricevuta("TRAY", "SessionEnded"));
}

}  // namespace
