// The loop's update housekeeping: set-up, the start marker (source 13), update-now (source 14),
// the housekeeping tick (source 15) with rounds, the waiting rule and the install hand-off.
#include "agganci_aggiornamenti.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>
#include <comune/canale.hpp>
#include <comune/registro.hpp>
#include <tolva_agent/aggiornamenti/consegna.hpp>
#include <tolva_agent/aggiornamenti/manutenzione.hpp>
#include <tolva_agent/aggiornamenti/progresso.hpp>
#include <tolva_agent/aggiornamenti/scarico.hpp>
#include <tolva_agent/costruzione/costruzione.hpp>
#include <tolva_agent/aggiornamenti/finestre_app.hpp>
#include <tolva_agent/condiviso/tempi.hpp>

#include "agganci.hpp"

namespace tolva_agent::servizio {

namespace asio = boost::asio;
namespace agg = aggiornamenti;
namespace ac = aggiornamenti_core;
namespace fa = aggiornamenti::finestre_app;
namespace registro = comune::registro;
using std::chrono::steady_clock;
using F = agg::FaseAggiornamento;

namespace {

constexpr std::string_view TARGET = "tolva_agent::servizio";
// The tick period when the folder is not watched; it is also the default set at the start of each
// tick.
constexpr std::chrono::seconds PERIODO{60};
// Tick spacing while a round runs, and the minimum distance prossima_scadenza keeps from now.
constexpr std::chrono::seconds TICK_DURANTE_GIRO{1};
// The first round comes this long after set-up.
constexpr std::chrono::seconds PRIMO_GIRO{120};
constexpr std::chrono::seconds AVVIO_OK{60};
// The retry delay after an install that did not start or had to wait; 600 s is the "10 minuti" in
// the messages.
constexpr std::chrono::seconds RICONTROLLO{600};
// Completato is shown for this many nominal seconds before the tick turns it into Fermo.
constexpr std::int64_t COMPLETATO_S = 1800;
// A ready package is dropped once more than 3599 nominal seconds have passed, that is from 3600
// on, which the log calls 60 minutes.
constexpr std::int64_t ATTESA_MASSIMA_S = 3599;
constexpr std::string_view TESTO_CERTIFICATO =
    "Questo computer non riesce a preparare il collegamento per gli aggiornamenti: la sua configurazione ha un certificato che non si legge.";

// Valid only after prepara_aggiornamenti has set s.aggiornamenti.
StatoAggiornamenti& stato(StatoCiclo& s) { return *s.aggiornamenti; }

// Whole nominal seconds between two instants, the scale taken back out.
std::int64_t secondi_nominali(steady_clock::time_point da, steady_clock::time_point a) {
    // Real elapsed seconds are divided by tempi::scala() and truncated. With a scale of 0.01, a
    // real 18 s counts as 1800 nominal seconds.
    const double reali = std::chrono::duration<double>(a - da).count();
    return static_cast<std::int64_t>(reali / tempi::scala());
}

// t + 0.9P + J, J in [0, 0.2P) from the wall clock's sub-second nanoseconds.
steady_clock::time_point prossimo_giro_da(steady_clock::time_point t, std::uint32_t ore) {
    const auto dall_epoca = std::chrono::system_clock::now().time_since_epoch();
    // Only the sub-second part of the wall clock is used; a clock before the epoch gives 0.
    const std::int64_t ns = dall_epoca.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(dall_epoca).count() % 1'000'000'000;
    const std::int64_t h = ore;
    // j = ns % (h·720) lies in [0, 0.2P) for P = h·3600. For h = 6 the base is 21600 − 2160 =
    // 19440 s, and j is below 4320, so the next round falls 5.4 to 6.6 hours on. With h = 0 the
    // next round is due at t.
    const std::int64_t j = h ? ns % (h * 720) : 0;
    return t + tempi::reale(std::chrono::seconds(h * 3600 + j - h * 360));
}

// The update configuration, once at start.
void avvia_aggiornamenti(const agg::ClientAggiornamenti& c) {
    // Only logs. The order of the checks picks the first reason updates are off; otherwise it
    // writes one line with the channel and settings.
    if (!c.abilitati) {
        registro::info(TARGET, "servizio: aggiornamenti spenti dalla policy (`[aggiornamenti] abilitati = false`)");
    } else if (c.chiavi.empty()) {
        registro::info(TARGET, "servizio: chiave dei rilasci non incorporata: aggiornamenti spenti. Questo binario è stato costruito senza "
                               "TOLVA_JWKS_RILASCI, quindi non può verificare nessun manifest e non si aggiornerà mai da solo");
    } else if (const auto url = agg::url_manifest(c); !url) {
        registro::info(TARGET, "servizio: aggiornamenti accesi ma senza `[cloud] api` né `[aggiornamenti] url`: non c'è nessun canale da guardare");
    } else {
        registro::info(TARGET, fmt::format("servizio: aggiornamenti dal canale {} ({}), ogni {} ore, Authenticode {}, versione {} su Windows {}",
                                           policy::testo(c.canale), *url, c.intervallo_ore,
                                           c.richiedi_authenticode ? "obbligatoria" : "non obbligatoria", c.versione, agg::testo_windows(c.windows)));
    }
}

// A blocking job on a thread of its own, which rings `fatto` once its result is there; a job that
// throws ends with the text of `morto`.
template <class T, class F>
std::shared_future<comune::Risultato<T>> lavoro(F corpo, std::string_view morto, std::weak_ptr<comune::canale::Sveglia> fatto) {
    // The promise is shared with a detached thread, so the returned future stays valid after the
    // thread ends. An exception becomes a failure whose text is morto with the exception text in
    // its {}.
    auto promessa = std::make_shared<std::promise<comune::Risultato<T>>>();
    auto futuro = promessa->get_future().share();
    std::thread([promessa, corpo = std::move(corpo), morto = std::string(morto), fatto = std::move(fatto)]() mutable {
        try {
            promessa->set_value(corpo());
        } catch (const std::exception& e) {
            promessa->set_value(comune::fallisce(fmt::format(fmt::runtime(morto), e.what())));
        } catch (...) {
            promessa->set_value(comune::fallisce(fmt::format(fmt::runtime(morto), "eccezione sconosciuta")));
        }
        // The wake-up is rung after the value is set, so a woken waiter finds the future ready; it
        // is rung only if the wake-up still exists.
        if (auto s = fatto.lock()) s->suona();
    }).detach();
    return futuro;
}

// A zero timeout makes this a non-blocking readiness check.
bool finito(const std::shared_future<agg::EsitoGiro>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// True only while a watcher exists and says it is active; otherwise the tick keeps the fixed
// period.
bool osservata(const StatoAggiornamenti& a) { return a.osservatore && a.osservatore->attivo(); }

// With the folder watched, the next tick comes at the nearest instant at which the tick has
// something to do; a round that runs rings the loop when it ends.
steady_clock::time_point prossima_scadenza(const StatoAggiornamenti& a) {
    // Takes the earliest of these times: the end of Completato; with a ready package, the next
    // attempt and the first instant past the maximum wait; or, with no package and no round
    // running, the next round. A running round adds nothing, because it rings the loop when done.
    // With nothing pending the result is max, and only a ring wakes the tick.
    std::optional<steady_clock::time_point> prima;
    const auto prendi = [&](std::optional<steady_clock::time_point> t) {
        if (t && (!prima || *t < *prima)) prima = t;
    };
    if (a.completato_dal) prendi(*a.completato_dal + tempi::reale(std::chrono::seconds(COMPLETATO_S)));
    if (a.installazione_pronta) {
        prendi(a.prossimo_tentativo);
        // +1 because the tick acts only when more than 3599 seconds have passed.
        if (a.pronta_dal) prendi(*a.pronta_dal + tempi::reale(std::chrono::seconds(ATTESA_MASSIMA_S + 1)));
    } else if (!a.giro_in_corso) {
        prendi(a.prossimo_giro);
    }
    if (!prima) return steady_clock::time_point::max();
    // A deadline already behind, or one that the scaled seconds leave a hair short, is looked at
    // again a moment later, never in a tight loop.
    return std::max(*prima, steady_clock::now() + tempi::reale(TICK_DURANTE_GIRO));
}

// Call this only once the round's future is ready, because get() would otherwise block the loop.
// The future is reset at once, so the tick sees no round running.
void collega_esito(StatoCiclo& s) {
    auto& a = stato(s);
    const agg::EsitoGiro esito = a.giro_in_corso->get();
    a.giro_in_corso.reset();
    const std::string testo = agg::descrivi_esito(esito);
    const auto foto = agg::fotografia_avanzamento();
    const auto* niente = std::get_if<agg::EsitoGiro::Niente>(&esito.caso);
    // A Niente starting with "in_osservazione:" while progress shows Completato leaves the phase
    // alone, so a finished update keeps showing Completato. A Pronto outcome also leaves the phase
    // to the install path.
    const bool osservazione = niente && niente->testo.size() >= 16 && niente->testo.starts_with("in_osservazione:") && foto.fase == F::Completato;
    if (!std::holds_alternative<agg::EsitoGiro::Pronto>(esito.caso) && !osservazione) {
        auto [fase, messaggio] = agg::fase_da_esito(esito);
        agg::imposta_fase_testo(fase, "", std::move(messaggio));
    }
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, agg::EsitoGiro::Spento>) registro::info(TARGET, fmt::format("servizio: aggiornamenti spenti ({})", e.testo));
            else if constexpr (std::is_same_v<T, agg::EsitoGiro::Niente>) registro::info(TARGET, fmt::format("servizio: niente da aggiornare ({})", e.testo));
            else if constexpr (std::is_same_v<T, agg::EsitoGiro::Pronto>)
                registro::info(TARGET, fmt::format("servizio: la versione {} è scaricata e verificata, aspetto un momento libero per installarla", e.pacchetto.a));
            else registro::warn(TARGET, fmt::format("servizio: il giro degli aggiornamenti non è riuscito ({})", e.testo));
        },
        esito.caso);
    if (const auto* pronto = std::get_if<agg::EsitoGiro::Pronto>(&esito.caso)) {
        a.installazione_pronta = pronto->pacchetto;
        // The same instant starts both the wait clock and the first install attempt, so the next
        // tick tries at once.
        a.pronta_dal = a.prossimo_tentativo = steady_clock::now();
    }
    // The round's time and text are stored whatever the outcome; a write failure is only logged.
    const auto r = ac::aggiorna_stato(s.in.cartella_dati, [&](ac::Stato& st) {
        st.ultimo_giro = ac::ora_iso(ac::ora_ms());
        st.ultimo_esito = testo;
    });
    if (!r)
        registro::warn(TARGET, fmt::format("servizio: lo stato dell'updater non si scrive ({})", r.error().testo()));
}

// Runs the install job and waits for it without blocking the runtime; true when the service stops.
asio::awaitable<bool> installa(StatoCiclo& s, steady_clock::time_point t) {
    auto& a = stato(s);
    // The package is copied, because the fields are reset below while d is still used.
    const agg::DaInstallare d = *a.installazione_pronta;
    // A package that is gone is fetched again by a round, which counts the fault; the windows stay.
    if (!agg::pacchetto_presente(d)) {
        registro::warn(TARGET, fmt::format("servizio: il pacchetto della {} non c'e' piu' ({}): rifaccio il giro", d.a, d.msi.string()));
        a.installazione_pronta.reset();
        a.pronta_dal.reset();
        a.prossimo_tentativo.reset();
        // The next tick starts a round at once.
        a.prossimo_giro = t;
        co_return false;
    }
    agg::imposta_fase(F::Installazione, d.a, "");
    LavoroInstallazione lavoro_inst{s.in.cartella_dati, d, s.in.cartella_eseguibile};
    // The wake-up is tied to this coroutine's executor, and the worker rings it when the job ends.
    auto fatto = std::make_shared<comune::canale::Sveglia>(co_await asio::this_coro::executor);
    auto futuro = lavoro<std::uint32_t>([l = std::move(lavoro_inst)]() mutable { return chiudi_finestre_app(std::move(l)); },
                                        "il filo dell'installazione è morto: {}", fatto);
    // After each wake-up the check is repeated, so a wake-up with the future still pending just
    // waits again.
    while (futuro.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        (void)co_await fatto->aspetta();
    }
    const auto esito = futuro.get();
    if (!esito) {
        agg::imposta_fase_testo(F::Errore, d.a,
                                fmt::format("L'installazione della {} non e' partita ({}): riprovo fra {} minuti.", d.a, esito.error().testo(), 10));
        registro::error(TARGET, fmt::format("servizio: l'installazione della {} non è partita ({}), riprovo fra {} minuti", d.a, esito.error().testo(), 10));
        // The package is kept and retried after RICONTROLLO, unless it has vanished.
        a.prossimo_tentativo = t + tempi::reale(RICONTROLLO);
        // The package failed its check and is gone: a round fetches it again.
        if (!agg::pacchetto_presente(d)) {
            a.installazione_pronta.reset();
            a.pronta_dal.reset();
            a.prossimo_tentativo.reset();
        }
        co_return false;
    }
    registro::info(TARGET, fmt::format("servizio: installazione della {} avviata, congedo i figli e lascio fare a msiexec", d.a));
    // Cloud sessions are ended before the stop path runs. Returning true tells the tick that the
    // service is stopping.
    auto c = s.contesto_sessioni();
    sessione_cloud::termina(s.sessioni_cloud, c);
    co_await percorso_di_fermata(s);
    co_return true;
}

}  // namespace

std::optional<std::string_view> codice_attesa(const StatoCiclo& s) {
    // A running lab or cloud session outranks a pending consent: with both, the code is
    // "sessione_in_corso".
    if (s.sessione_in_corso.e<Occupazione::Laboratorio>() || s.sessione_in_corso.e<Occupazione::Cloud>()) return "sessione_in_corso";
    // A consent counts when the lab-consent occupation is set or the consent has a deadline.
    if (s.sessione_in_corso.e<Occupazione::ConsensoLaboratorio>() || s.consenso.scadenza) return "consenso_in_attesa";
    return std::nullopt;
}

namespace aggancio {

// Must run before the other update hooks, which dereference s.aggiornamenti. If the TLS roots
// fail, a.http stays empty: prossimo_giro is never set, no round starts, and an update-now request
// shows TESTO_CERTIFICATO.
void prepara_aggiornamenti(StatoCiclo& s) {
    s.aggiornamenti = std::make_shared<StatoAggiornamenti>();
    auto& a = stato(s);
    const auto& dati = s.in.cartella_dati;
    auto client = std::make_shared<const agg::ClientAggiornamenti>(agg::costruisci_client(dati, s.policy));
    a.client = client;
    auto http = cloud_link::http::radici_tls(client->ca ? std::optional<std::string_view>(*client->ca) : std::nullopt);
    if (http)
        a.http = std::move(*http);
    else
        registro::error(TARGET, fmt::format("servizio: il client degli aggiornamenti non si costruisce ({}): gli aggiornamenti di questo PC sono "
                                            "spenti finché la policy non è a posto",
                                            http.error().testo()));
    avvia_aggiornamenti(*client);
    agg::scarico::togli_avanzi(ac::cartella_scaricati(dati));
    agg::riporta_ultimo(dati, a.ultimo_illeggibile);
    if (auto r = agg::chiudi_cartelle(dati))
        registro::info(TARGET, fmt::format("servizio: cartelle degli aggiornamenti chiuse ({})", *r));
    else
        registro::warn(TARGET, fmt::format("servizio: la DACL delle cartelle degli aggiornamenti non si applica ({}): dentro cache\\ sta un MSI che si installa come SYSTEM",
                                           r.error().testo()));
    if (auto r = fa::crea_evento_chiusura(); !r)
        registro::warn(TARGET, fmt::format("servizio: l'evento per chiudere le finestre non si crea ({}): un aggiornamento con la finestra aperta potrebbe chiedere un riavvio del PC",
                                           r.error().testo()));
    const bool rinomine = fa::rinomine_in_sospeso(s.in.cartella_eseguibile);
    if (rinomine) registro::warn(TARGET, "servizio: Windows ha file di Tolva Darevuv da sostituire al prossimo riavvio del PC");
    agg::imposta_riavvio_necessario(rinomine);
    // A pending record naming this build's version means the last install finished. It is marked
    // completed and shown for COMPLETATO_S.
    if (const auto p = ac::leggi_pendente(dati); p && p->a == costruzione::versione()) {
        agg::segna_completato(p->da, p->a);
        a.completato_dal = steady_clock::now();
    } else if (const auto& errore = p.errore()) {
        // Said here once; each round that meets it says it in its outcome.
        registro::warn(TARGET, fmt::format("servizio: pendente.json non si legge ({}): finche' non si legge non comincio nessun aggiornamento",
                                           errore->testo()));
    }
    if (!s.policy.abilitati) agg::imposta_fase(F::Spento, "", agg::TESTO_SPENTI);
    // The windows are reopened by the first tick, on its own thread.
    a.riapertura_da_fare = true;
    const std::vector<std::string> segni{ac::file_ultimo(dati).filename().string(), ac::file_adesso(dati).filename().string()};
    // The callback sets the flag before ringing, so the woken tick sees the change. If the watch
    // does not start, osservatore stays null and the fixed period applies.
    if (auto o = piattaforma::cambi_cartella::Osservatore::avvia(s.ex, ac::cartella_aggiornamenti(dati), segni,
                                                                 [cambiata = a.cartella_cambiata, sveglia = std::weak_ptr(s.sveglia)] {
                                                                     cambiata->store(true);
                                                                     if (auto v = sveglia.lock()) v->suona();
                                                                 }))
        a.osservatore = std::move(*o);
    const auto adesso = steady_clock::now();
    // The first tick is due at once.
    a.prossimo_tick = adesso;
    if (s.policy.abilitati && a.http) a.prossimo_giro = adesso + tempi::reale(PRIMO_GIRO);
    // avvio_ok is due 60 scaled seconds after set-up.
    s.scadenza_avvio_ok = adesso + tempi::reale(AVVIO_OK);
    // The desktop application's update-now request rings the loop.
    agg::alla_segnalazione([sveglia = std::weak_ptr(s.sveglia)] {
        if (auto v = sveglia.lock()) v->suona();
    });
}

asio::awaitable<void> avvio_ok(StatoCiclo& s) {
    agg::scrivi_avvio_ok(s.in.cartella_dati, costruzione::versione());
    co_return;
}

bool giro_adesso_chiesto(StatoCiclo&) { return agg::prendi_giro_adesso(); }

asio::awaitable<bool> gestisci_giro_adesso(StatoCiclo& s) {
    // This only brings the tick forward; the tick decides what to do. It always returns true, so
    // the loop goes on.
    if (s.aggiornamenti) stato(s).prossimo_tick = steady_clock::now();
    co_return true;
}

bool tick_manutenzione_pronto(StatoCiclo& s) {
    if (!s.aggiornamenti) return false;
    const auto& a = stato(s);
    // Ready when the tick is due, the watched folder changed, or a running round has finished;
    // false before set-up.
    return steady_clock::now() >= a.prossimo_tick || a.cartella_cambiata->load() || (a.giro_in_corso && finito(*a.giro_in_corso));
}

std::optional<steady_clock::time_point> prossima_scadenza_aggiornamenti(StatoCiclo& s) {
    if (!s.aggiornamenti) return std::nullopt;
    return stato(s).prossimo_tick;
}

namespace {

asio::awaitable<bool> tick_manutenzione(StatoCiclo& s) {
    auto& a = stato(s);
    const auto& dati = s.in.cartella_dati;
    // Missed ticks are not made up: the next one comes a full period after this one.
    a.prossimo_tick = steady_clock::now() + tempi::reale(PERIODO);
    agg::riporta_ultimo(dati, a.ultimo_illeggibile);
    if (a.riapertura_da_fare) {
        a.riapertura_da_fare = false;
        // The flag is cleared first, so this runs at most once per service start.
        std::thread([dati, programmi = s.in.cartella_eseguibile] { fa::riapri_finestre(dati, programmi); }).detach();
    }
    if (a.completato_dal && secondi_nominali(*a.completato_dal, steady_clock::now()) >= COMPLETATO_S) {
        a.completato_dal.reset();
        if (agg::fotografia_avanzamento().fase == F::Completato) agg::imposta_fase(F::Fermo, "", "");
    }
    // Update-now from the command line. With a ready package the install is retried now; otherwise
    // a round is due now; without an HTTP client the certificate message is shown instead.
    if (agg::consuma_adesso(dati)) {
        registro::info(TARGET, "servizio: --aggiorna-adesso: faccio un giro di aggiornamento ora");
        if (a.installazione_pronta) a.prossimo_tentativo = steady_clock::now();
        else if (a.http) a.prossimo_giro = steady_clock::now();
        else agg::imposta_fase(F::Errore, "", TESTO_CERTIFICATO);
    }
    // The outcome is collected before scheduling, so a finished round frees the slot, and a
    // package it made ready is handled in this same tick.
    if (a.giro_in_corso && finito(*a.giro_in_corso)) collega_esito(s);

    const auto t = steady_clock::now();
    if (a.giro_in_corso) {
        a.prossimo_tick = t + tempi::reale(TICK_DURANTE_GIRO);
    } else if (!a.installazione_pronta && a.prossimo_giro && t >= *a.prossimo_giro) {
        // The next round is set before this one starts, so a failing round does not repeat at
        // once. Without http it still moves forward, but no round runs.
        a.prossimo_giro = prossimo_giro_da(t, s.policy.intervallo_ore);
        if (a.http) {
            auto promessa = std::make_shared<std::promise<agg::EsitoGiro>>();
            a.giro_in_corso = promessa->get_future().share();
            // The thread holds its own shared copies of client and http, so they live until the
            // round ends.
            std::thread([promessa, client = a.client, http = a.http, fatto = std::weak_ptr(s.sveglia)] {
                try {
                    promessa->set_value(agg::giro(*client, *http));
                } catch (const std::exception& e) {
                    promessa->set_value({agg::EsitoGiro::Guasto{fmt::format("il filo del giro è morto: {}", e.what())}});
                }
                if (auto v = fatto.lock()) v->suona();
            }).detach();
            a.prossimo_tick = t + tempi::reale(TICK_DURANTE_GIRO);
        }
    }
    // A package that has waited too long is dropped and a new round is due now, so a release
    // withdrawn in the meantime is noticed.
    if (a.installazione_pronta && a.pronta_dal && secondi_nominali(*a.pronta_dal, t) > ATTESA_MASSIMA_S) {
        registro::info(TARGET, fmt::format("servizio: la {} aspetta un momento libero da più di {} minuti: rifaccio il giro, così un `ritira` nel frattempo si vede",
                                           a.installazione_pronta->a, 60));
        a.installazione_pronta.reset();
        a.pronta_dal.reset();
        a.prossimo_tentativo.reset();
        a.prossimo_giro = t;
        co_return true;
    }
    // Nothing more happens unless a package is ready and its attempt time has come.
    if (!a.installazione_pronta || !a.prossimo_tentativo || t < *a.prossimo_tentativo) co_return true;
    // The install starts only when codice_attesa returns nothing. Otherwise the phase becomes
    // InAttesa and another attempt comes after RICONTROLLO.
    if (const auto codice = codice_attesa(s)) {
        const std::string& v = a.installazione_pronta->a;
        agg::imposta_fase_testo(F::InAttesa, v, agg::testo_attesa(*codice));
        registro::info(TARGET, fmt::format("servizio: la {} è pronta ma non installo adesso ({}), riprovo fra {} minuti", v, *codice, 10));
        a.prossimo_tentativo = t + tempi::reale(RICONTROLLO);
        co_return true;
    }
    // installa returns true when the service stops, so the result is inverted: the handler returns
    // false.
    co_return !co_await installa(s, t);
}

}  // namespace

asio::awaitable<bool> gestisci_tick_manutenzione(StatoCiclo& s) {
    auto& a = stato(s);
    // The flag is cleared before the tick, so a change that arrives during the tick sets it again
    // and makes another tick due.
    a.cartella_cambiata->store(false);
    const bool avanti = co_await tick_manutenzione(s);
    // With a live watch, the next tick moves to the nearest deadline and replaces the period set
    // inside the tick.
    if (avanti && osservata(a)) a.prossimo_tick = prossima_scadenza(a);
    co_return avanti;
}

}  // namespace aggancio

}  // namespace tolva_agent::servizio
