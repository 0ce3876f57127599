/*
 * Builds the shared context that the app handlers read: data folder, API address, executor,
 * command sender, and fresh assistance and session holders. It also derives scaled timings from
 * the defaults, and invia passes a command to the loop through the stored sender.
 */
#include <tolva_agent/app/contesto.hpp>

#include <tolva_agent/app/assistenza.hpp>

namespace tolva_agent::app {

TempiApp TempiApp::scalati(double scala) {
    auto per = [scala](std::chrono::steady_clock::duration d) {
        // Multiplying by a double gives a floating duration, and the cast truncates back to whole
        // ticks, so scala 0.5 turns 10 s into 5 s.
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * scala);
    };
    TempiApp t;
    t.inattivita = per(t.inattivita);
    t.riprova_pipe = per(t.riprova_pipe);
    t.giro_attesa = per(t.giro_attesa);
    t.limite_attesa = per(t.limite_attesa);
    t.sorveglianza_sessione = per(t.sorveglianza_sessione);
    return t;
}

std::shared_ptr<ContestoApp> nuovo_contesto(std::filesystem::path cartella_dati, std::string api,
                                            asio::any_io_executor esecutore, InviaComando comandi) {
    auto c = std::make_shared<ContestoApp>();
    c->cartella_dati = std::move(cartella_dati);
    c->api = std::move(api);
    c->assistenza = std::make_shared<assistenza::AssistenzaCondivisa>();
    c->sessione = std::make_shared<InstantaneaSessione>();
    c->comandi = std::move(comandi);
    c->esecutore = std::move(esecutore);
    return c;
}

asio::awaitable<void> invia(const ContestoApp& contesto, ComandoApp comando) {
    // An empty sender makes this a no-op.
    if (!contesto.comandi) co_return;
    // A loop that has gone drops the command without a word.
    (void)co_await contesto.comandi(std::move(comando));
}

}  // namespace tolva_agent::app
