/*
 * Builds the application window, a GTK window holding a WebKit view. It injects the JavaScript
 * bridge, keeps top-level navigation on the application's origin, and runs the threads for the
 * service and for received files. apri sets everything up, publishes the shared StatoFinestra in
 * SLOT, loads the web application and runs gtk_main. Every signal handler and posted message
 * reaches the state through SLOT and does nothing once SLOT is empty. Page messages go through
 * su_messaggio_pagina and ponte::leggi_richiesta to dispaccia. Service answers return through a
 * channel and a Risposte message to posta_alla_pagina.
 */
#include <tolva_darevuv/finestra.hpp>


#include <cmath>
#include <memory>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/filo.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/oggetti_nominati.hpp>
#include <piattaforma/processo.hpp>
#include <piattaforma/registro_win.hpp>
#include <tolva_darevuv/estensione_web.hpp>
#include <tolva_darevuv/main.hpp>
#include <tolva_darevuv/ponte.hpp>
#include <tolva_darevuv/ricevuti.hpp>
#include <tolva_darevuv/ripiego.hpp>
#include <tolva_darevuv/tastiera.hpp>

namespace tolva_darevuv::finestra {

namespace fs = std::filesystem;
namespace reg = comune::registro;
using nlohmann::json;

namespace {

constexpr std::string_view TARGET = "tolva_darevuv::finestra";
constexpr std::string_view TARGET_TASTIERA = "tolva_darevuv::tastiera";
// The script world where the bridge's messages leave the page: page scripts cannot reach it, so
// the sender's address it reports is the document's own.
constexpr const char* MONDO_PONTE = "tolva-ponte";
// This name must match window.webkit.messageHandlers.tolva in SCRIPT_MONDO and the detail of the
// "script-message-received::tolva" signal connected in apri.
constexpr const char* GESTORE = "tolva";

// The runtime's `window.chrome.webview` in every top-level document: postMessage hands a JSON text
// to the bridge's world, and answers come back from it as "message" events.
constexpr std::string_view SCRIPT_WEBVIEW = R"JS((function () {
  "use strict";
  if (window.chrome && window.chrome.webview) return;
  var ascoltatori = [];
  var lancia = window.dispatchEvent.bind(window);
  var Evento = window.CustomEvent;
  var scrivi = JSON.stringify;
  var leggi = JSON.parse;
  var webview = {
    postMessage: function (messaggio) {
      lancia(new Evento("tolva:messaggio", { detail: scrivi(messaggio === undefined ? null : messaggio) }));
    },
    addEventListener: function (tipo, f) {
      if (tipo === "message" && typeof f === "function" && ascoltatori.indexOf(f) < 0) ascoltatori.push(f);
    },
    removeEventListener: function (tipo, f) {
      var i = ascoltatori.indexOf(f);
      if (tipo === "message" && i >= 0) ascoltatori.splice(i, 1);
    }
  };
  window.addEventListener("tolva:risposta", function (e) {
    if (typeof e.detail !== "string") return;
    var evento = { data: leggi(e.detail), source: webview };
    ascoltatori.slice().forEach(function (f) {
      try { f(evento); } catch (x) { setTimeout(function () { throw x; }); }
    });
  });
  var chrome = window.chrome || {};
  Object.defineProperty(chrome, "webview", { value: Object.freeze(webview), enumerable: true });
  if (!window.chrome) Object.defineProperty(window, "chrome", { value: chrome, enumerable: true });
})();
)JS";

// Runs in the bridge's own world of the top frame only.
constexpr std::string_view SCRIPT_MONDO = R"JS((function () {
  "use strict";
  var gestore = window.webkit.messageHandlers.tolva;
  window.addEventListener("tolva:messaggio", function (e) {
    if (typeof e.detail !== "string") return;
    gestore.postMessage(JSON.stringify([document.URL, e.detail]));
  }, true);
  window.__tolvaConsegna = function (testo) {
    window.dispatchEvent(new CustomEvent("tolva:risposta", { detail: testo }));
  };
})();
)JS";

// Runs in the bridge's world of every frame: each trusted user input tells the window which origin
// received it. Only a frame with the user's gesture can ask for the clipboard, so this is how the
// window knows the frame that asks; page scripts can neither reach this world nor fake an input.
constexpr const char* GESTORE_GESTO = "tolvaGesto";
// Listeners are registered in the capture phase on window, so they run before any page listener at
// the target can stop the event. Only events whose isTrusted is true are reported. An opaque
// frame's origin arrives as the string "null", which never matches the application's origin in
// su_permesso.
constexpr std::string_view SCRIPT_GESTO = R"JS((function () {
  "use strict";
  var gestore = window.webkit.messageHandlers.tolvaGesto;
  function segnala(e) { if (e.isTrusted) gestore.postMessage(String(location.origin)); }
  ["mousedown", "mouseup", "click", "auxclick", "dblclick", "contextmenu", "pointerdown", "pointerup",
   "touchstart", "touchend", "keydown", "keypress", "keyup"].forEach(function (tipo) {
    window.addEventListener(tipo, segnala, true);
  });
})();
)JS";

// Private window messages, as other threads post them.
enum class Messaggio : std::uint32_t {
    // These values never reach a system queue: posta_messaggio carries them in a heap Busta to
    // procedura_finestra, so they only need to be distinct.
    Risposte = 0x8001,
    Aggiornamento = 0x8002,
    Tasto = 0x8003,
    Chiudi = 0x0010,
    Avanti = 0x8004,
};

// Touched only on the GTK thread. The worker threads reach it only through the channels it holds
// and through posta_messaggio.
struct StatoFinestra {
    comune::canale::Mittente<RichiestaServizio> al_servizio;
    comune::canale::Mittente<ricevuti::Richiesta> ai_ricevuti;
    main::Origine origine;
    std::string indirizzo;
    fs::path file_geometria;
    fs::path cartella_registri;
    GtkWidget* finestra = nullptr;
    WebKitWebView* webview = nullptr;
    comune::canale::Ricevitore<std::string> risposte;  // the answers for the page, from the workers
    // Set by mostra_ripiego and cleared by carica_applicazione. Each page message hands it to
    // leggi_richiesta.
    std::string chiave_ripiego;
    // Stops a second fallback page from loading over the first, and while set lets
    // navigazione_ammessa accept data:text/html addresses.
    bool ripiego_mostrato = false;
    // Set by a failed load so that the "loaded" line in su_caricamento is not logged for it. Reset
    // when the next load starts.
    bool caricamento_fallito = false;
    // The document's answer was an HTTP error: it is not shown, the fallback page is.
    std::optional<unsigned> errore_http;
    // The origin of the frame that last received the user's input ("null" for an opaque one).
    std::optional<std::string> origine_gesto;
    // The window's normal rectangle, kept while it is neither maximised nor full screen.
    Geometria normale;
    bool massimizzata = false;
    bool schermo_intero = false;
};

// The slot through which the window procedure reaches the state; window thread only.
std::shared_ptr<StatoFinestra> SLOT;

// Declared ahead because the idle callback in posta_messaggio calls it.
void procedura_finestra(Messaggio m, std::uint32_t wparam);

// PostMessageW: from any thread, handled later on the window thread.
void posta_messaggio(Messaggio m, std::uint32_t wparam = 0) {
    // The Busta lives on the heap until its idle source has run once. The destroy notify deletes
    // it after the callback returns G_SOURCE_REMOVE, so the callback itself must not free it.
    // Worker threads may call this because g_idle_add_full attaches to the default main context.
    struct Busta {
        Messaggio m;
        std::uint32_t w;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer dati) -> gboolean {
            const auto* b = static_cast<Busta*>(dati);
            procedura_finestra(b->m, b->w);
            return G_SOURCE_REMOVE;
        },
        new Busta{m, wparam}, [](gpointer dati) { delete static_cast<Busta*>(dati); });
}

// Turns a null URI into an empty string, so the callers' checks can treat it as an ordinary text.
std::string testo_uri(const char* uri) { return uri ? comune::utf8::ripulito(uri) : std::string(); }

void naviga(StatoFinestra& s, const std::string& indirizzo) {
    // An empty address is logged as an error and nothing loads. The view keeps whatever it shows.
    if (indirizzo.empty()) {
        reg::error(TARGET, "la navigazione non parte (indirizzo vuoto)", {{"indirizzo", accorcia(indirizzo)}});
        return;
    }
    webkit_web_view_load_uri(s.webview, indirizzo.c_str());
}

// Clears the fallback state before loading, so data:text/html stops being admitted and page
// messages are read with an empty key. The Riprova request from the fallback page ends here too.
void carica_applicazione(StatoFinestra& s) {
    s.ripiego_mostrato = false;
    s.chiave_ripiego.clear();
    reg::info(TARGET, "carico l'applicazione web", {{"indirizzo", s.indirizzo}});
    naviga(s, s.indirizzo);
}

void posta_alla_pagina(StatoFinestra& s, const std::string& testo) {
    // The text goes to the bridge's world as a JS string literal and comes out as a message event.
    const auto script = fmt::format("__tolvaConsegna({})", json(testo).dump(-1, ' ', false, json::error_handler_t::replace));
    // Runs in MONDO_PONTE, where SCRIPT_MONDO defined __tolvaConsegna. Its "tolva:risposta" event
    // is picked up by SCRIPT_WEBVIEW's listener in the page's world and passed on as a message
    // event.
    webkit_web_view_evaluate_javascript(s.webview, script.c_str(), -1, MONDO_PONTE, nullptr, nullptr, nullptr, nullptr);
}

void apri_nel_browser(const std::string& indirizzo) {
    // Only an address that main::leggi_indirizzo accepts goes to the opener. Anything else is
    // logged and dropped.
    if (auto letto = main::leggi_indirizzo(indirizzo); !letto) {
        reg::warn(TARGET,
                  fmt::format("navigazione fermata e non aperta altrove: non e' un indirizzo http o https ({})", letto.error()),
                  {{"indirizzo", accorcia(indirizzo)}});
        return;
    }
    reg::info(TARGET, "collegamento fuori dall'origine: lo apro nel browser", {{"indirizzo", accorcia(indirizzo)}});
    if (!apri_con_il_sistema(indirizzo))
        reg::warn(TARGET, "il browser di sistema non si apre", {{"indirizzo", accorcia(indirizzo)}});
}

// Admits the same origin, about:blank in any letter case, and, only while the fallback page is
// shown, any address whose first 14 characters are "data:text/html" regardless of case.
// "DATA:text/html;base64,..." passes, "data:text/plain" does not.
bool navigazione_ammessa(const StatoFinestra& s, const std::string& uri) {
    if (main::stessa_origine(s.origine, uri)) return true;
    if (comune::utf8::uguali_ascii_senza_maiuscole(uri, "about:blank")) return true;
    return s.ripiego_mostrato && uri.size() >= 14 &&
           comune::utf8::uguali_ascii_senza_maiuscole(std::string_view(uri).substr(0, 14), "data:text/html");
}

void mostra_ripiego(StatoFinestra& s, int stato) {
    const auto motivo = motivo_errore(stato);
    // A second failure while the fallback page is shown, its own load included, changes nothing.
    // The page and its key stay as they are.
    if (s.ripiego_mostrato) return;
    reg::warn(TARGET, "l'applicazione web non risponde: mostro la pagina nostra",
              {{"indirizzo", s.indirizzo}, {"motivo", motivo}});
    const auto chiave = ripiego::nuova_chiave();
    const auto pagina = ripiego::pagina(s.indirizzo, motivo, main::VERSIONE, chiave);
    // A fresh key is created on every showing and stored before the load, so the new page's first
    // message already finds it in the state.
    s.chiave_ripiego = chiave;
    s.ripiego_mostrato = true;
    // No base address: the document is about:blank, an origin of its own, never the application's.
    webkit_web_view_load_html(s.webview, pagina.c_str(), nullptr);
}

// Gives the index of the matching name in motivo_errore. G_IO_ERROR_TIMED_OUT gives 7, "TIMEOUT".
// Any TLS error gives 5, "CERTIFICATE_IS_INVALID". A null or unlisted error gives 0, "UNKNOWN".
int stato_da_gerror(const GError* e) {
    if (!e) return 0;
    if (e->domain == G_IO_ERROR) {
        switch (e->code) {
            case G_IO_ERROR_CONNECTION_REFUSED: return 12;
            case G_IO_ERROR_TIMED_OUT: return 7;
            case G_IO_ERROR_HOST_NOT_FOUND: return 13;
            case G_IO_ERROR_HOST_UNREACHABLE:
            case G_IO_ERROR_NETWORK_UNREACHABLE: return 6;
            case G_IO_ERROR_CONNECTION_CLOSED: return 10;
            case G_IO_ERROR_CANCELLED: return 14;
            default: return 0;
        }
    }
    if (e->domain == G_RESOLVER_ERROR) return 13;
    if (e->domain == G_TLS_ERROR) return 5;
    if (e->domain == WEBKIT_NETWORK_ERROR && e->code == WEBKIT_NETWORK_ERROR_CANCELLED) return 14;
    return 0;
}

// --- page messages ---

void apri_registri(StatoFinestra& s) {
    std::error_code ec;
    // The folder is created first so that the opener has something to show. A failure is logged,
    // but the opener is still tried.
    fs::create_directories(s.cartella_registri, ec);
    if (ec)
        reg::warn(TARGET, fmt::format("la cartella dei registri ({}) non si crea ({})", s.cartella_registri.string(),
                                      ec.message()));
    reg::info(TARGET, "apro la cartella dei registri", {{"cartella", s.cartella_registri.string()}});
    if (!apri_con_il_sistema(s.cartella_registri.string()))
        reg::warn(TARGET, "Esplora risorse non si apre sulla cartella dei registri");
}

void manda_al_servizio(StatoFinestra& s, std::uint64_t id, RichiestaServizio r) {
    // A failed send means the service thread's receiver is gone. The page still gets a rejection
    // carrying the request's id instead of no answer.
    if (s.al_servizio.prova_invio(std::move(r)) == comune::canale::EsitoInvio::Inviato) return;
    reg::error(TARGET, "il filo che parla col servizio non c'e' piu'");
    posta_alla_pagina(s, ponte::rifiuto(id, "l'applicazione sta chiudendo"));
}

void dispaccia(StatoFinestra& s, ponte::RichiestaPonte richiesta) {
    using R = ponte::RichiestaPonte;
    std::visit(
        [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, RichiestaServizio>) {
                if (auto riga = ponte::riga_di_log(x)) reg::info(TARGET, std::move(riga->testo), std::move(riga->campi));
                // Alternatives with an id field give theirs. Fine has none and gives 0.
                const auto id = std::visit(
                    [](const auto& y) -> std::uint64_t {
                        if constexpr (requires { y.id; }) return y.id;
                        else return 0;
                    },
                    x.v);
                manda_al_servizio(s, id, std::move(x));
            } else if constexpr (std::is_same_v<T, R::ApriRegistri>) {
                apri_registri(s);
            } else if constexpr (std::is_same_v<T, R::Tastiera>) {
                tastiera::imposta_cattura(x.cattura);
            } else if constexpr (std::is_same_v<T, R::FileDalPc>) {
                // The file worker's queue has no bound, and a failed send is not reported to the
                // page.
                s.ai_ricevuti.prova_invio(ricevuti::Richiesta{x.lotto, std::move(x.azione)});
            } else {
                // The remaining alternative is Riprova, which reloads the application page.
                carica_applicazione(s);
            }
        },
        richiesta.v);
}

void su_messaggio_pagina(WebKitUserContentManager*, WebKitJavascriptResult* risultato, gpointer) {
    // Takes its own copy of the pointer, so the state stays alive for the whole handler.
    auto s = SLOT;
    if (!s) return;
    JSCValue* valore = webkit_javascript_result_get_js_value(risultato);
    std::string grezzo;
    if (valore && jsc_value_is_string(valore)) {
        gchar* t = jsc_value_to_string(valore);
        grezzo = t ? t : "";
        g_free(t);
    }
    // Exceptions are off: bad JSON, or an empty text from a non-string value, gives a discarded
    // value that fails the shape check below.
    json coppia = json::parse(grezzo, nullptr, false);
    if (!coppia.is_array() || coppia.size() != 2 || !coppia[0].is_string() || !coppia[1].is_string()) {
        reg::warn(TARGET, "un messaggio della pagina non si legge (forma inattesa)");
        return;
    }
    // The address comes from SCRIPT_MONDO's document.URL, read in the bridge's world, and not from
    // the message body the page wrote.
    const auto sorgente = coppia[0].get<std::string>();
    const auto chiave = s->chiave_ripiego;
    auto richiesta = ponte::leggi_richiesta(coppia[1].get<std::string>(), sorgente, s->origine, chiave);
    if (!richiesta) {
        reg::warn(TARGET, fmt::format("messaggio della pagina buttato: {}", richiesta.error()), {{"sorgente", sorgente}});
        return;
    }
    reg::debug(TARGET, "richiesta del ponte", {{"richiesta", ponte::descrivi(*richiesta)}});
    dispaccia(*s, std::move(*richiesta));
}

// --- browser events ---

gboolean su_decisione(WebKitWebView*, WebKitPolicyDecision* decisione, WebKitPolicyDecisionType tipo, gpointer) {
    auto s = SLOT;
    if (!s) return FALSE;
    // Applies only to the response of the top frame's main resource. A redirect to another origin
    // is therefore seen here by its final address.
    if (tipo == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A top-level document that ends elsewhere (a redirect, say) is stopped here as well.
        auto* risposta = WEBKIT_RESPONSE_POLICY_DECISION(decisione);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(risposta)) return FALSE;
        auto* ricevuta = webkit_response_policy_decision_get_response(risposta);
        const auto uri = testo_uri(webkit_uri_response_get_uri(ricevuta));
        if (navigazione_ammessa(*s, uri)) {
            // An error status is a failed load, as the original browser reports it.
            const auto stato = webkit_uri_response_get_status_code(ricevuta);
            // A status of 400 or more is recorded and the response is ignored, so the load fails.
            // su_caricamento_fallito reads errore_http first and shows the fallback page: a 503
            // gives reason 0, "UNKNOWN".
            if (stato < 400) return FALSE;
            s->errore_http = stato;
            webkit_policy_decision_ignore(decisione);
            return TRUE;
        }
        // A response from elsewhere is not shown at all. Its address goes to the system browser
        // instead.
        webkit_policy_decision_ignore(decisione);
        apri_nel_browser(uri);
        return TRUE;
    }
    // Only top-level navigations follow the rules; frames load what the page puts in them. The
    // navigation request does not say which frame it is for: the extension in the web process
    // stops a top-level one to another origin before its request leaves (su_messaggio_estensione).
    if (tipo != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* azione = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decisione));
    const auto uri = testo_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(azione)));
    // No second window, ever.
    webkit_policy_decision_ignore(decisione);
    if (main::stessa_origine(s->origine, uri)) naviga(*s, uri);
    else apri_nel_browser(uri);
    return TRUE;
}

gboolean su_messaggio_estensione(WebKitWebView*, WebKitUserMessage* messaggio, gpointer) {
    // Only the extension's stop message is handled. Any other name returns FALSE so that other
    // handlers can take it.
    if (g_strcmp0(webkit_user_message_get_name(messaggio), estensione_web::MESSAGGIO_FERMATA.data()) != 0) return FALSE;
    GVariant* parametri = webkit_user_message_get_parameters(messaggio);
    // The parameter is the address that the extension stopped. It goes to the system browser only
    // while the window state exists.
    if (parametri && g_variant_is_of_type(parametri, G_VARIANT_TYPE_STRING) && SLOT)
        apri_nel_browser(testo_uri(g_variant_get_string(parametri, nullptr)));
    return TRUE;
}

// Returning TRUE keeps WebKit from showing its own error page. The cases are checked in order:
// stopped by the extension, then an HTTP error, then a policy error, then another origin, then a
// real failure.
gboolean su_caricamento_fallito(WebKitWebView*, WebKitLoadEvent, gchar* uri_fallito, GError* errore, gpointer) {
    auto s = SLOT;
    if (!s) return FALSE;
    const auto uri = testo_uri(uri_fallito);
    // Stopped by the extension: the system browser has had the address already.
    if (uri.starts_with(estensione_web::INDIRIZZO_FERMATO)) return TRUE;
    // exchange consumes the recorded status, so a later failure of a different kind is not
    // reported as an HTTP error.
    if (auto stato = std::exchange(s->errore_http, std::nullopt)) {
        s->caricamento_fallito = true;
        reg::debug(TARGET, "caricamento fallito", {{"stato_http", *stato}});
        mostra_ripiego(*s, 0);
        return TRUE;
    }
    // This branch comes after the HTTP check because a response ignored in su_decisione also fails
    // here, and it would be swallowed otherwise.
    if (errore && errore->domain == WEBKIT_POLICY_ERROR) {
        // An address the browser cannot show at all (mail, other programs' schemes) is a navigation
        // away like any other; a navigation our own rules stopped is not a failure of the document.
        if (errore->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI && !navigazione_ammessa(*s, uri))
            apri_nel_browser(uri);
        return TRUE;
    }
    // A top-level navigation to another origin that failed before any answer: it would have gone
    // to the system's browser, and the document shown stays.
    if (!navigazione_ammessa(*s, uri)) {
        apri_nel_browser(uri);
        return TRUE;
    }
    // Any other failure of an admitted address shows the fallback page, with the reason derived
    // from the GError.
    s->caricamento_fallito = true;
    reg::debug(TARGET, "caricamento fallito", {{"errore", errore ? std::string(errore->message) : std::string()}});
    mostra_ripiego(*s, stato_da_gerror(errore));
    return TRUE;
}

void su_caricamento(WebKitWebView*, WebKitLoadEvent evento, gpointer) {
    auto s = SLOT;
    if (!s) return;
    // Resets the per-load flags. Clearing origine_gesto stops a gesture made in the previous
    // document from granting the clipboard to the next one.
    if (evento == WEBKIT_LOAD_STARTED) {
        s->caricamento_fallito = false;
        s->errore_http.reset();
        s->origine_gesto.reset();
    }
    if (evento == WEBKIT_LOAD_COMMITTED && tastiera::CATTURA_ATTIVA.load()) {
        // The page that switched capture on is gone; nothing else could switch it off.
        tastiera::imposta_cattura(false);
        reg::info(TARGET_TASTIERA, "tastiera: la pagina che la catturava non c'e' piu', la lascio");
    }
    // Logs the successful load only when neither a failure nor the fallback page marks it.
    if (evento == WEBKIT_LOAD_FINISHED && !s->caricamento_fallito && !s->ripiego_mostrato)
        reg::info(TARGET, "l'applicazione web ha caricato");
}

void su_gesto(WebKitUserContentManager*, WebKitJavascriptResult* risultato, gpointer) {
    auto s = SLOT;
    if (!s) return;
    JSCValue* valore = webkit_javascript_result_get_js_value(risultato);
    // A non-string value is ignored. A string that jsc cannot convert is stored as an empty
    // origin, which never matches.
    if (!valore || !jsc_value_is_string(valore)) return;
    gchar* t = jsc_value_to_string(valore);
    s->origine_gesto = t ? std::string(t) : std::string();
    g_free(t);
}

gboolean su_permesso(WebKitWebView*, WebKitPermissionRequest* richiesta, gpointer) {
    auto s = SLOT;
    if (!s) return FALSE;
    // The request does not say which frame asks: the one with the user's gesture does.
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(richiesta) && s->origine_gesto &&
        main::stessa_origine(s->origine, *s->origine_gesto)) {
        webkit_permission_request_allow(richiesta);
        return TRUE;
    }
    return FALSE;
}

// Posted and not acted on in place, so the window is destroyed outside WebKit's signal emission.
void su_chiusura_chiesta(WebKitWebView*, gpointer) { posta_messaggio(Messaggio::Chiudi); }

// Returning nullptr means no second view is ever created. A same-origin address loads in this view
// instead.
GtkWidget* su_nuova_finestra(WebKitWebView*, WebKitNavigationAction* azione, gpointer) {
    auto s = SLOT;
    if (!s) return nullptr;
    const auto uri = testo_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(azione)));
    if (main::stessa_origine(s->origine, uri)) naviga(*s, uri);
    else apri_nel_browser(uri);
    return nullptr;
}

gboolean su_schermo_intero(WebKitWebView*, gpointer entra) {
    auto s = SLOT;
    if (!s) return FALSE;
    if (entra) reg::info(TARGET, "schermo intero: la finestra copre il monitor");
    else reg::info(TARGET, "schermo intero: la finestra torna com'era");
    return FALSE;  // the browser's own handling makes the window full screen
}

// --- the window ---

void salva_alla_chiusura(StatoFinestra& s) {
    // Saves the last normal rectangle with the maximised flag, so a maximised window reopens
    // maximised over its former normal size. Full screen is not saved.
    Geometria g = s.normale;
    g.massimizzata = s.massimizzata;
    if (auto salvata = salva_geometria(s.file_geometria, g); !salvata)
        reg::warn(TARGET, fmt::format("la misura della finestra non si salva ({}): la prossima volta si riapre al centro",
                                      salvata.error().testo()));
    else reg::debug(TARGET, "misura della finestra salvata", {{"g", descrivi(g)}});
}

// Saves first because gtk_widget_destroy does not raise delete-event again. TRUE stops GTK's
// default handling, since the window is already destroyed.
gboolean su_richiesta_chiusura(GtkWidget* w, GdkEvent*, gpointer) {
    if (auto s = SLOT) salva_alla_chiusura(*s);
    gtk_widget_destroy(w);
    return TRUE;
}

// Clears the pointers so that messages still posted afterwards (Risposte, Tasto, Chiudi) skip the
// dead widgets. gtk_main_quit makes apri's gtk_main return.
void su_distruzione(GtkWidget*, gpointer) {
    if (auto s = SLOT) {
        s->webview = nullptr;
        s->finestra = nullptr;
    }
    gtk_main_quit();
}

gboolean su_configurazione(GtkWidget* w, GdkEventConfigure*, gpointer) {
    auto s = SLOT;
    // Records the rectangle only while the window is neither maximised nor full screen. A move to
    // 100,50 at 1200×800 while normal gives normale {100, 50, 1200, 800}, and a maximised size is
    // never kept.
    if (!s || s->massimizzata || s->schermo_intero) return FALSE;
    gint x = 0, y = 0, l = 0, a = 0;
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w), &l, &a);
    s->normale = {x, y, l, a, false};
    return FALSE;
}

gboolean su_stato_finestra(GtkWidget*, GdkEventWindowState* e, gpointer) {
    auto s = SLOT;
    if (!s) return FALSE;
    s->massimizzata = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    s->schermo_intero = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    // Losing focus releases every held key, so the page never sees a key stuck down after the
    // window is left.
    if (e->changed_mask & GDK_WINDOW_STATE_FOCUSED && !(e->new_window_state & GDK_WINDOW_STATE_FOCUSED))
        tastiera::rilascia_tasti();
    return FALSE;
}

// The keyboard hook: key events reach the window before the page and the desktop's shortcuts.
gboolean su_tasto(GtkWidget* w, GdkEventKey* e, gpointer) {
    // hardware_keycode is the X11 key code that da_keycode expects. A send_event key counts as
    // injected.
    const bool catturato = tastiera::procedura_aggancio({.keycode = e->hardware_keycode,
                                                         .premuto = e->type == GDK_KEY_PRESS,
                                                         .iniettato = e->send_event != 0,
                                                         .in_primo_piano = gtk_window_is_active(GTK_WINDOW(w)) != 0});
    // TRUE stops GTK from passing the key on, so a captured key does not also reach the web view.
    return catturato ? TRUE : FALSE;
}

// The keyboard grab follows capture and the window's activity: while both hold, the desktop
// sees no key at all.
GdkSeat* SEDE_PRESA = nullptr;
void aggiorna_presa(GtkWidget* w) {
    // The grab is wanted while capture is on and the window is active. It is released as soon as
    // either condition stops holding.
    const bool voglio = tastiera::CATTURA_ATTIVA.load() && gtk_window_is_active(GTK_WINDOW(w));
    GdkWindow* gw = gtk_widget_get_window(w);
    if (voglio && !SEDE_PRESA && gw) {
        GdkSeat* sede = gdk_display_get_default_seat(gtk_widget_get_display(w));
        // A failed grab leaves SEDE_PRESA null, so the next timer tick tries again.
        if (gdk_seat_grab(sede, gw, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr, nullptr) ==
            GDK_GRAB_SUCCESS)
            SEDE_PRESA = sede;
    } else if (!voglio && SEDE_PRESA) {
        gdk_seat_ungrab(SEDE_PRESA);
        SEDE_PRESA = nullptr;
    }
}

gboolean controlla_presa(gpointer w) {
    // Runs every 100 ms from apri. It removes itself once the window or the state is gone.
    if (!SLOT || !SLOT->finestra) return G_SOURCE_REMOVE;
    aggiorna_presa(GTK_WIDGET(w));
    return G_SOURCE_CONTINUE;
}

void porta_avanti_finestra(StatoFinestra& s) {
    if (!s.finestra) return;
    // Shows, restores and then presents the window, so a hidden or minimised window also comes to
    // the front.
    gtk_widget_show(s.finestra);
    gtk_window_deiconify(GTK_WINDOW(s.finestra));
    gtk_window_present(GTK_WINDOW(s.finestra));
}

void procedura_finestra(Messaggio m, std::uint32_t wparam) {
    auto s = SLOT;
    switch (m) {
        case Messaggio::Risposte: {
            // Each Risposte message drains the whole queue, so one message can deliver several
            // answers and a later one may find the queue empty. Texts that arrive after the view
            // is gone are dropped.
            if (!s) return;
            for (auto r = s->risposte.prova_a_ricevere(); auto* testo = std::get_if<std::string>(&r); r = s->risposte.prova_a_ricevere())
                if (s->webview) posta_alla_pagina(*s, *testo);
            return;
        }
        case Messaggio::Aggiornamento:
            reg::info(TARGET, "il servizio installa un aggiornamento: chiudo la finestra, la riapre lui quando ha finito");
            // Closing goes through a second posted message, so it follows the same path as any
            // other close.
            posta_messaggio(Messaggio::Chiudi);
            return;
        case Messaggio::Tasto:
            if (s && s->webview) posta_alla_pagina(*s, tastiera::json_da_wparam(wparam));
            return;
        case Messaggio::Chiudi:
            if (s && s->finestra) {
                // Saves here as well, because destroying the widget directly raises no
                // delete-event.
                salva_alla_chiusura(*s);
                gtk_widget_destroy(s->finestra);
            }
            return;
        case Messaggio::Avanti:
            if (s) porta_avanti_finestra(*s);
            return;
    }
}

// --- worker threads ---

void filo_servizio(comune::canale::Ricevitore<RichiestaServizio> ricevente, std::string nome_pipe, fs::path cartella_dati,
                   comune::canale::Mittente<std::string> risposte) {
    // Serves one request at a time, in the order they arrive. The loop ends when the channel
    // yields no request because every sender is gone, or at Fine.
    piattaforma::filo::dai_nome_a_questo("servizio");
    const auto hostname = servizio::nome_computer();
    for (auto r = ricevente.ricevi_bloccante(); auto* richiesta = std::get_if<RichiestaServizio>(&r); r = ricevente.ricevi_bloccante()) {
        if (std::holds_alternative<RichiestaServizio::Fine>(richiesta->v)) return;
        risposte.prova_invio(servi(*richiesta, nome_pipe, cartella_dati, hostname));
        // Each answer is followed by its own post, although procedura_finestra drains every queued
        // answer at once.
        posta_messaggio(Messaggio::Risposte);
    }
}

void filo_aggiornamenti() {
    piattaforma::filo::dai_nome_a_questo("aggiornamento");
    for (;;) {
        // The event may not exist yet. Every failure to open it, and every wait that ends
        // unsignalled, retries after 5 s. Only a signalled event closes the window.
        auto evento = piattaforma::oggetti_nominati::Evento::apri(EVENTO_CHIUSURA);
        if (evento) {
            auto fine = evento->attendi();
            if (fine && *fine == piattaforma::oggetti_nominati::Evento::Fine::Segnalato) {
                posta_messaggio(Messaggio::Aggiornamento);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

// The clipboard belongs to the window thread: the worker hands it the list and waits.
comune::Risultato<void> negli_appunti(const std::vector<fs::path>& percorsi) {
    // An empty list is refused before the GTK thread is involved.
    if (percorsi.empty()) return comune::fallisce("niente da mettere negli appunti");
    struct Lavoro {
        std::vector<std::string> uri;
        std::mutex m;
        std::condition_variable cv;
        bool fatto = false;
        bool riuscito = false;
    };
    // The shared_ptr keeps Lavoro alive when the idle callback runs after this function has given
    // up at the 10 s timeout. The heap copy is freed by the source's destroy notify.
    auto lavoro = std::make_shared<Lavoro>();
    for (const auto& p : percorsi) {
        gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        // Paths that g_filename_to_uri refuses are skipped without notice, so the clipboard can
        // receive fewer files than it was given.
        if (uri) lavoro->uri.emplace_back(uri);
        g_free(uri);
    }
    auto* copia = new std::shared_ptr<Lavoro>(lavoro);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer dati) -> gboolean {
            auto& l = **static_cast<std::shared_ptr<Lavoro>*>(dati);
            // A file list as file managers offer it: the URI list, and GNOME's form that also
            // says "copy" (the drop effect).
            static const GtkTargetEntry BERSAGLI[] = {
                {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 0},
                {const_cast<gchar*>("text/uri-list"), 0, 1},
            };
            // The clipboard owns this copy and frees it through the clear function when it changes
            // owner. If the set fails, the copy is deleted here.
            auto* elenco = new std::vector<std::string>(l.uri);
            GtkClipboard* appunti = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            const bool ok = gtk_clipboard_set_with_data(
                appunti, BERSAGLI, 2,
                [](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer d) {
                    const auto& uri = *static_cast<std::vector<std::string>*>(d);
                    std::string testo = info == 0 ? "copy" : "";
                    for (const auto& u : uri) {
                        if (!testo.empty()) testo += info == 0 ? "\n" : "";
                        testo += u;
                        if (info == 1) testo += "\r\n";
                    }
                    gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                                           reinterpret_cast<const guchar*>(testo.data()), static_cast<gint>(testo.size()));
                },
                [](GtkClipboard*, gpointer d) { delete static_cast<std::vector<std::string>*>(d); }, elenco);
            if (!ok) delete elenco;
            else gtk_clipboard_set_can_store(appunti, nullptr, 0);
            {
                std::lock_guard g(l.m);
                l.fatto = true;
                l.riuscito = ok;
            }
            l.cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        copia, [](gpointer d) { delete static_cast<std::shared_ptr<Lavoro>*>(d); });
    std::unique_lock g(lavoro->m);
    // The predicate guards against spurious wakeups and against a notify that comes before the
    // wait starts.
    if (!lavoro->cv.wait_for(g, std::chrono::seconds(10), [&] { return lavoro->fatto; }))
        return comune::fallisce("gli appunti sono occupati");
    if (!lavoro->riuscito) return comune::fallisce("gli appunti non prendono l'elenco dei file");
    return {};
}

bool tema_scuro() {
    namespace rw = piattaforma::registro;
    auto chiave = rw::Chiave::apri(rw::Radice::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)",
                                   rw::KEY_READ);
    if (!chiave) return false;
    auto valore = chiave->leggi_dword("AppsUseLightTheme");
    // Dark only when AppsUseLightTheme reads 0. A missing key or value means light.
    return valore && *valore == 0;
}

}  // namespace

std::string accorcia(std::string_view testo) {
    // Counts Unicode scalars, not bytes. A 200-character text becomes its first 160 characters
    // followed by "... (200 caratteri in tutto)".
    const auto n = comune::utf8::lunghezza_scalari(testo);
    if (n <= 160) return std::string(testo);
    return fmt::format("{}... ({} caratteri in tutto)", comune::utf8::taglia_caratteri(testo, 160), n);
}

std::string motivo_errore(int stato) {
    static constexpr std::string_view NOMI[] = {"UNKNOWN",
                                                "CERTIFICATE_COMMON_NAME_IS_INCORRECT",
                                                "CERTIFICATE_EXPIRED",
                                                "CLIENT_CERTIFICATE_CONTAINS_ERRORS",
                                                "CERTIFICATE_REVOKED",
                                                "CERTIFICATE_IS_INVALID",
                                                "SERVER_UNREACHABLE",
                                                "TIMEOUT",
                                                "ERROR_HTTP_INVALID_SERVER_RESPONSE",
                                                "CONNECTION_ABORTED",
                                                "CONNECTION_RESET",
                                                "DISCONNECTED",
                                                "CANNOT_CONNECT",
                                                "HOST_NAME_NOT_RESOLVED",
                                                "OPERATION_CANCELED",
                                                "REDIRECT_FAILED",
                                                "UNEXPECTED_ERROR"};
    // Indexes 0 to 16 give a name, for example 12 gives "errore di rete CANNOT_CONNECT". Any other
    // number is printed as it is.
    if (stato >= 0 && stato <= 16) return fmt::format("errore di rete {}", NOMI[stato]);
    return fmt::format("errore di rete {}", stato);
}

bool apri_con_il_sistema(const std::string& cosa) {
    // The desktop's opener, found on PATH like the shell would, but started without one.
    const auto percorso = piattaforma::ambiente::variabile("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t inizio = 0;
    // Splits PATH at ':'. "<=" also visits a trailing empty segment, and empty segments are
    // skipped: "/opt/bin::/usr/bin" tries /opt/bin and then /usr/bin. Without PATH, a fixed
    // three-folder list is used.
    while (inizio <= percorso.size()) {
        const auto fine = percorso.find(':', inizio);
        const fs::path cartella = percorso.substr(inizio, fine == std::string::npos ? std::string::npos : fine - inizio);
        const auto programma = cartella / "xdg-open";
        if (!cartella.empty() && piattaforma::file::eseguibile(programma)) {
            piattaforma::processo::Comando c{.programma = programma, .argomenti = {cosa}, .nuovo_gruppo = true};
            auto pid = piattaforma::processo::avvia(c);
            // Only the first executable xdg-open found is started. true means it started, not that
            // it opened anything.
            if (!pid) return false;
            // Reaped on its own thread: the window does not wait for the opener.
            std::thread([p = *pid] {
                for (;;) {
                    auto e = piattaforma::processo::esito(p);
                    if (!e || *e) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            }).detach();
            return true;
        }
        if (fine == std::string::npos) break;
        inizio = fine + 1;
    }
    return false;
}

// Maps the three outcomes as rapporto_stato does in comandi.cpp, but with the hostname passed in
// and a warning for an opened pipe that gave no answer.
boost::asio::awaitable<servizio::RapportoStato> stato_dal_servizio(std::string nome_pipe, fs::path cartella_dati,
                                                                   std::string hostname, servizio::Tempi tempi) {
    auto risposta = co_await servizio::chiedi_stato(nome_pipe, tempi);
    if (risposta) {
        reg::debug(TARGET, "stato dal servizio", {{"arruolato", risposta->arruolato()}, {"modo", risposta->modo()}});
        co_return servizio::rapporto_da_risposta(*risposta, std::move(hostname));
    }
    if (const auto* no = std::get_if<servizio::ErroreStato::Irraggiungibile>(&risposta.error().v)) {
        const std::string stato = servizio::prodotto_installato(cartella_dati) ? "fermo" : "assente";
        reg::debug(TARGET, fmt::format("il servizio non risponde ({})", no->testo), {{"servizio", stato}});
        co_return servizio::rapporto_di_ripiego(stato, std::move(hostname));
    }
    const auto& senza = std::get<servizio::ErroreStato::SenzaRisposta>(risposta.error().v);
    reg::warn(TARGET, fmt::format("lo stato non si e' potuto chiedere ({})", senza.testo));
    co_return servizio::rapporto_di_ripiego("fermo", std::move(hostname));
}

std::string servi(const RichiestaServizio& r, const std::string& nome_pipe, const fs::path& cartella_dati,
                  const std::string& hostname, const servizio::Tempi& tempi) {
    using S = RichiestaServizio;
    // A fresh io_context for each request, so nothing pending from one request carries into the
    // next.
    boost::asio::io_context runtime(1);
    std::string testo;
    // run() returns when the coroutine completes. An exception from it leaves servi through the
    // rethrow in the completion handler.
    auto esegui = [&](auto operazione) {
        boost::asio::co_spawn(runtime, std::move(operazione), [&](std::exception_ptr e, auto valore) {
            if (e) std::rethrow_exception(e);
            testo = std::move(valore);
        });
        runtime.run();
    };
    // The coroutines capture x and the other arguments by reference. That holds only because each
    // one is created and run to its end inside this visit. For Fine no branch matches and the text
    // stays empty, but filo_servizio returns before calling servi with it.
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, S::Stato>) {
                esegui([&]() -> boost::asio::awaitable<std::string> {
                    auto rapporto = co_await stato_dal_servizio(nome_pipe, cartella_dati, hostname, tempi);
                    co_return ponte::risposta(x.id, ponte::json_stato(rapporto));
                }());
            } else if constexpr (std::is_same_v<T, S::Arruola>) {
                esegui([&]() -> boost::asio::awaitable<std::string> {
                    auto esito = co_await servizio::arruola(nome_pipe, x.token, x.nome, x.senza_conferma, tempi);
                    if (const auto* no = std::get_if<servizio::EsitoCollegamento::NonCollegato>(&esito.v))
                        reg::warn(TARGET, fmt::format("il computer non si e' collegato: {}", no->errore), {{"codice", no->codice}});
                    else
                        reg::info(TARGET, "questo computer e' collegato",
                                  {{"deviceId", std::get<servizio::EsitoCollegamento::Collegato>(esito.v).device_id}});
                    co_return ponte::risposta(x.id, ponte::json_esito_arruolamento(esito));
                }());
            } else if constexpr (std::is_same_v<T, S::ImpostaModo>) {
                esegui([&]() -> boost::asio::awaitable<std::string> {
                    auto esito = co_await servizio::imposta_modo(nome_pipe, x.senza_conferma, tempi);
                    if (esito.ok()) reg::info(TARGET, "la modalita' di questo computer e' cambiata", {{"modo", esito.modo()}});
                    else reg::warn(TARGET, fmt::format("la modalita' non e' cambiata: {}", esito.errore()));
                    co_return ponte::json_esito_modo(x.id, esito);
                }());
            } else if constexpr (std::is_same_v<T, S::Assistenza>) {
                esegui([&]() -> boost::asio::awaitable<std::string> {
                    auto stato = co_await servizio::assistenza(nome_pipe, x.tipo, tempi);
                    reg::info(TARGET, "assistenza a chiamata", {{"stato", stato.stato()}, {"rimasti", stato.secondi_rimasti()}});
                    co_return ponte::json_stato_assistenza(x.id, stato);
                }());
            } else if constexpr (std::is_same_v<T, S::Scollega>) {
                esegui([&]() -> boost::asio::awaitable<std::string> {
                    auto esito = co_await servizio::scollega(nome_pipe, tempi);
                    if (esito.ok()) reg::info(TARGET, "questo computer non e' piu' collegato a nessuno studio");
                    else reg::warn(TARGET, fmt::format("lo scollegamento non e' riuscito: {}", esito.errore()));
                    co_return ponte::json_esito_scollega(x.id, esito);
                }());
            } else if constexpr (std::is_same_v<T, S::AggiornaAdesso>) {
                esegui([&]() -> boost::asio::awaitable<std::string> {
                    auto esito = co_await servizio::aggiorna_adesso(nome_pipe, x.solo_avanzamento, tempi);
                    // A failure is logged only for a real update request. Progress-only polls stay
                    // quiet.
                    if (!esito.ok() && !x.solo_avanzamento)
                        reg::warn(TARGET, fmt::format("la ricerca degli aggiornamenti non e' partita: {}", esito.errore()));
                    co_return ponte::json_esito_aggiorna(x.id, esito);
                }());
            }
        },
        r.v);
    return testo;
}

comune::Risultato<void> apri(ConfigFinestra c) {
    // The window.
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w)
        return std::unexpected(
            comune::Errore("la finestra non si crea").contesto("CreateWindowExW della finestra di Tolva Darevuv"));
    gtk_window_set_title(GTK_WINDOW(w), "Tolva Darevuv");
    GdkGeometry minimo{};
    minimo.min_width = LARGHEZZA_MINIMA;
    minimo.min_height = ALTEZZA_MINIMA;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &minimo, GDK_HINT_MIN_SIZE);
    // Size and position come from the saved geometry. Maximising waits until the window is shown.
    gtk_window_set_default_size(GTK_WINDOW(w), c.geometria.larghezza, c.geometria.altezza);
    gtk_window_move(GTK_WINDOW(w), c.geometria.x, c.geometria.y);
    if (tema_scuro()) {
        if (GtkSettings* impostazioni = gtk_settings_get_default())
            g_object_set(impostazioni, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
    GdkRGBA sfondo{246 / 255.0, 248 / 255.0, 245 / 255.0, 1.0};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_override_background_color(w, GTK_STATE_FLAG_NORMAL, &sfondo);
    G_GNUC_END_IGNORE_DEPRECATIONS

    // The browser, with its data in the per-user folder.
    std::error_code ec;
    fs::create_directories(c.cartella_webview2, ec);
    if (ec)
        reg::warn(TARGET, fmt::format("la cartella dei dati di WebView2 ({}) non si crea ({})", c.cartella_webview2.string(),
                                      ec.message()));
    const auto dati = (c.cartella_webview2 / "dati").string();
    const auto cache = (c.cartella_webview2 / "cache").string();
    WebKitWebsiteDataManager* gestore_dati =
        webkit_website_data_manager_new("base-data-directory", dati.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* contesto = webkit_web_context_new_with_website_data_manager(gestore_dati);
    // The context holds its own reference to the data manager, so this one can go.
    g_object_unref(gestore_dati);
    // The extension that stops navigations to other sites before they leave, told the address.
    if (auto programma = piattaforma::ambiente::percorso_eseguibile()) {
        const auto cartella = programma->parent_path() / estensione_web::CARTELLA;
        if (!fs::is_directory(cartella, ec))
            reg::warn(TARGET, fmt::format("l'estensione del browser manca ({}): i collegamenti ad altri siti partono dalla "
                                          "finestra prima di essere fermati",
                                          cartella.string()));
        webkit_web_context_set_web_extensions_directory(contesto, cartella.c_str());
        webkit_web_context_set_web_extensions_initialization_user_data(contesto, g_variant_new_string(c.indirizzo.c_str()));
    }
    WebKitUserContentManager* contenuti = webkit_user_content_manager_new();
    WebKitWebView* vista = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contesto,
                                                        "user-content-manager", contenuti, nullptr));
    // The view keeps its own references to the context and the content manager.
    g_object_unref(contesto);
    g_object_unref(contenuti);
    if (!vista) return std::unexpected(comune::Errore("WebKitWebView non si crea").contesto("il controller di WebView2 non si crea"));

    WebKitSettings* impostazioni = webkit_web_view_get_settings(vista);
    webkit_settings_set_enable_developer_extras(impostazioni, FALSE);
    // Page scripts get no direct clipboard access. A clipboard request must pass through
    // su_permesso.
    webkit_settings_set_javascript_can_access_clipboard(impostazioni, FALSE);
    // Returning TRUE suppresses every context menu.
    g_signal_connect(vista, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                           WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(vista));

    // The bridge: the runtime's webview object, the page's `window.tolva`, and the world its
    // messages leave from.
    auto aggiungi_script = [&](std::string_view testo, const char* mondo,
                               WebKitUserContentInjectedFrames cornici = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME) {
        WebKitUserScript* s =
            mondo ? webkit_user_script_new_for_world(std::string(testo).c_str(), cornici,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, mondo, nullptr, nullptr)
                  : webkit_user_script_new(std::string(testo).c_str(), cornici,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(contenuti, s);
        webkit_user_script_unref(s);
    };
    g_signal_connect(contenuti, "script-message-received::tolva", G_CALLBACK(su_messaggio_pagina), nullptr);
    // Registering the handler in MONDO_PONTE means that only scripts of that world see
    // window.webkit.messageHandlers.tolva.
    if (!webkit_user_content_manager_register_script_message_handler_in_world(contenuti, GESTORE, MONDO_PONTE))
        return std::unexpected(comune::Errore("il gestore dei messaggi non si registra").contesto("il ponte window.tolva non si inietta"));
    aggiungi_script(SCRIPT_MONDO, MONDO_PONTE);
    g_signal_connect(contenuti, "script-message-received::tolvaGesto", G_CALLBACK(su_gesto), nullptr);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(contenuti, GESTORE_GESTO, MONDO_PONTE))
        return std::unexpected(comune::Errore("il gestore dei gesti non si registra").contesto("il ponte window.tolva non si inietta"));
    aggiungi_script(SCRIPT_GESTO, MONDO_PONTE, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    aggiungi_script(SCRIPT_WEBVIEW, nullptr);
    aggiungi_script(ponte::script(c.origine, main::VERSIONE), nullptr);
    reg::info(TARGET, "ponte window.tolva pronto per questa origine", {{"origine", main::testo_origine(c.origine)}});

    // Workers and state.
    auto [al_servizio, dal_servizio] = comune::canale::illimitato_tra_fili<RichiestaServizio>();
    auto [verso_pagina, risposte] = comune::canale::illimitato_tra_fili<std::string>();
    // Received files go in "Dal PC" next to the geometry file, or in a folder of the system's
    // temporary directory when that file has no parent.
    fs::path cartella_ricevuti = c.file_geometria.has_parent_path()
                                     ? c.file_geometria.parent_path() / "Dal PC"
                                     : piattaforma::ambiente::cartella_temporanea() / "Tolva Darevuv - Dal PC";
    auto ai_ricevuti = ricevuti::avvia_filo(
        cartella_ricevuti, ricevuti::Destinazione{
                               .rispondi =
                                   [verso_pagina](std::string testo) {
                                       // File answers share the service answers' channel and
                                       // Risposte message, so they reach the page by the same
                                       // route.
                                       verso_pagina.prova_invio(std::move(testo));
                                       posta_messaggio(Messaggio::Risposte);
                                   },
                               .negli_appunti = negli_appunti,
                               .apri_cartella = [](const fs::path& p) { (void)apri_con_il_sistema(p.string()); },
                           });

    auto stato = std::make_shared<StatoFinestra>();
    stato->al_servizio = al_servizio;
    stato->ai_ricevuti = std::move(ai_ricevuti);
    stato->origine = c.origine;
    stato->indirizzo = c.indirizzo;
    stato->file_geometria = c.file_geometria;
    stato->cartella_registri = c.cartella_registri;
    stato->finestra = w;
    stato->webview = vista;
    stato->risposte = std::move(risposte);
    stato->normale = c.geometria;
    // The saved maximised flag is applied to the window below. normale keeps only the normal
    // rectangle.
    stato->normale.massimizzata = false;

    g_signal_connect(vista, "decide-policy", G_CALLBACK(su_decisione), nullptr);
    g_signal_connect(vista, "create", G_CALLBACK(su_nuova_finestra), nullptr);
    g_signal_connect(vista, "load-failed", G_CALLBACK(su_caricamento_fallito), nullptr);
    g_signal_connect(vista, "user-message-received", G_CALLBACK(su_messaggio_estensione), nullptr);
    g_signal_connect(vista, "load-changed", G_CALLBACK(su_caricamento), nullptr);
    g_signal_connect(vista, "enter-fullscreen", G_CALLBACK(su_schermo_intero), GINT_TO_POINTER(1));
    g_signal_connect(vista, "leave-fullscreen", G_CALLBACK(su_schermo_intero), GINT_TO_POINTER(0));
    g_signal_connect(vista, "permission-request", G_CALLBACK(su_permesso), nullptr);
    g_signal_connect(vista, "close", G_CALLBACK(su_chiusura_chiesta), nullptr);
    g_signal_connect(w, "delete-event", G_CALLBACK(su_richiesta_chiusura), nullptr);
    g_signal_connect(w, "destroy", G_CALLBACK(su_distruzione), nullptr);
    g_signal_connect(w, "configure-event", G_CALLBACK(su_configurazione), nullptr);
    g_signal_connect(w, "window-state-event", G_CALLBACK(su_stato_finestra), nullptr);
    g_signal_connect(w, "key-press-event", G_CALLBACK(su_tasto), nullptr);
    g_signal_connect(w, "key-release-event", G_CALLBACK(su_tasto), nullptr);
    g_signal_connect(w, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         tastiera::rilascia_tasti();
                         return FALSE;
                     }),
                     nullptr);
    // Published only after every signal is connected and the state is complete.
    SLOT = stato;

    // The keyboard hook towards this window.
    tastiera::aggancia([](std::uint32_t wparam) { posta_messaggio(Messaggio::Tasto, wparam); });
    reg::info(TARGET_TASTIERA, "tastiera: aggancio di basso livello pronto");
    // The grab is rechecked every 100 ms, because capture and window activity change without a
    // common event.
    g_timeout_add(100, controlla_presa, w);

    // Another start in this session brings this window forward.
    auto classe = piattaforma::oggetti_nominati::ClasseFinestra::registra(CLASSE_FINESTRA, [] {
        // A second start in the session reaches this window only through a posted Avanti. A failed
        // registration only costs that.
        posta_messaggio(Messaggio::Avanti);
    });
    if (!classe) reg::warn(TARGET, fmt::format("la finestra non si fa trovare da un secondo avvio ({})", classe.error().testo()));

    gtk_widget_show_all(w);
    if (c.geometria.massimizzata) gtk_window_maximize(GTK_WINDOW(w));
    gtk_window_present(GTK_WINDOW(w));

    std::thread filo;
    try {
        // Started after the window is up. If the thread cannot start, SLOT is cleared and apri
        // fails.
        filo = std::thread(filo_servizio, std::move(dal_servizio), c.nome_pipe, c.cartella_dati, verso_pagina);
    } catch (const std::system_error& e) {
        SLOT.reset();
        return std::unexpected(comune::Errore(e.what()).contesto("avvio del filo che parla col servizio"));
    }
    try {
        // Detached and never joined: it ends only by posting Aggiornamento.
        std::thread(filo_aggiornamenti).detach();
    } catch (const std::system_error& e) {
        reg::warn(TARGET, fmt::format("il filo che aspetta gli aggiornamenti non parte ({}): installandone uno, Windows "
                                      "potrebbe chiedere un riavvio",
                                      e.what()));
    }

    carica_applicazione(*stato);
    // Returns when su_distruzione calls gtk_main_quit.
    gtk_main();

    // Stop in order: the service thread first ends the request it is running.
    al_servizio.prova_invio(RichiestaServizio{RichiestaServizio::Fine{}});
    SLOT.reset();
    // Releasing the state also drops its sender to the file worker, which ends once all of its
    // senders are gone.
    stato.reset();
    { auto via = std::move(al_servizio); }
    // Joins only after the last sender is dropped, so the thread's blocking receive cannot wait
    // forever.
    filo.join();
    reg::info(TARGET, "tolva-connect: finestra chiusa");
    return {};
}

}  // namespace tolva_darevuv::finestra
