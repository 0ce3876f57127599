// The desktop-application server and the on-call assistance in the loop: the shared context built
// once, the pipe server started and aborted, the mode declared at start, the session hooks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cloud_link/chiave.hpp>
#include <tolva_agent/aggiornamenti/client.hpp>
#include <tolva_agent/aggiornamenti/manutenzione.hpp>
#include <tolva_agent/aggiornamenti/progresso.hpp>
#include <tolva_agent/app/app.hpp>
#include <tolva_agent/app/assistenza_flusso.hpp>
#include <tolva_agent/condiviso/tempi.hpp>

#include "agganci.hpp"

namespace tolva_agent::servizio::aggancio {

namespace asio = boost::asio;

namespace {

// The desktop-application side's commands, as the loop's channel takes them.
ComandoServizio comando_del_ciclo(app::ComandoApp c) {
    if (auto* r = std::get_if<app::AssistenzaRaccolta>(&c))
        return ComandoServizio{ComandoServizio::AssistenzaRaccolta{
            std::move(r->device_id), std::move(r->jwks), std::make_shared<cloud_link::chiave::FirmatarioEffimero>(r->effimera)}};
    if (auto* m = std::get_if<app::ModoCambiato>(&c)) return ComandoServizio{ComandoServizio::ModoCambiato{m->modo}};
    return ComandoServizio{ComandoServizio::IdentitaCambiata{}};
}

// What the requests use of the update client: its progress record, its update-now signal (which
// rings the loop) and the build's release keys, read once.
app::ServiziAggiornamenti servizi_aggiornamenti() {
    namespace agg = tolva_agent::aggiornamenti;
    const bool chiavi = agg::chiavi_incorporate().has_value();
    return {
        .chiedi_giro_adesso = [](const std::filesystem::path& dati) { return agg::chiedi_giro_adesso(dati); },
        .leggi_avanzamento = [] { return agg::prenota_controllo(); },
        .fotografia_avanzamento =
            [] {
                const agg::Avanzamento a = agg::fotografia_avanzamento();
                app::FotografiaAvanzamento f{.versione_nuova = a.versione_nuova, .messaggio = a.messaggio, .da = a.da,
                                             .fatti = a.fatti, .totale = a.totale};
                for (std::size_t i = 0; i < std::size(app::FASI_AGGIORNAMENTO); ++i)
                    if (app::FASI_AGGIORNAMENTO[i] == agg::nome_fase(a.fase)) f.fase = i;
                return f;
            },
        .chiavi_incorporate = [chiavi] { return chiavi; },
        .sveglia = [] { agg::segnala_giro_adesso(); },
        .riavvio_necessario = [] { return agg::riavvio_necessario(); },
    };
}

}  // namespace

// The record exists from the start; the context is completed once the policy is read.
void prepara_assistenza(StatoCiclo&) {}

void avvia_server_app(StatoCiclo& s) {
    auto invia = [mittente = s.in.mittente_comandi](app::ComandoApp c) -> asio::awaitable<bool> {
        ComandoServizio comando = comando_del_ciclo(std::move(c));
        co_return co_await mittente.invia(std::move(comando));
    };
    s.contesto_app = app::nuovo_contesto(s.in.cartella_dati, s.policy.cloud_api, s.ex, std::move(invia));
    s.contesto_app->sessione = s.istantanea;
    s.contesto_app->tempi = app::TempiApp::scalati(tempi::scala());
    s.contesto_app->aggiornamenti = servizi_aggiornamenti();
    s.server_app = cloud_link::Compito::avvia(s.ex, app::servi_pipe_app(s.contesto_app, app::arruola_da_app));
}

void dichiara_modo_all_avvio(StatoCiclo& s) {
    asio::co_spawn(s.ex,
                   servizio::dichiara_modo_all_avvio(s.in.cartella_dati, s.policy.cloud_api, tempi::reale(std::chrono::seconds(30))),
                   asio::detached);
}

void sessione_cominciata(StatoCiclo& s) {
    if (s.contesto_app) assistenza::sessione_cominciata(s.contesto_app);
}

void sessione_finita(StatoCiclo& s) {
    if (s.contesto_app) assistenza::sessione_finita(s.contesto_app);
}

void ferma_server_app(StatoCiclo& s) { s.server_app.interrompi(); }

}  // namespace tolva_agent::servizio::aggancio
