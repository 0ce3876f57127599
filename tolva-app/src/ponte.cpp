/*
 * Builds the compact JSON texts that go back to the page, and reads the page's messages into
 * requests. The script installed in the page numbers each awaited call and posts it. Replies built
 * by risposta or rifiuto carry that number back, and the page's listener uses it to settle the
 * matching promise. leggi_richiesta parses one incoming text and checks its origin, or the
 * fallback page's key. It then maps "metodo" to a RichiestaPonte, and requests that expect a reply
 * must carry an id. descrivi and riga_di_log turn requests into log text, and the enrolment token
 * is never written out.
 */
#include <tolva_darevuv/ponte.hpp>

namespace tolva_darevuv::ponte {

using nlohmann::json;

namespace {

// Dumps with no indentation (-1). The replace handler substitutes invalid UTF-8 in strings instead
// of throwing, so building a reply cannot fail on bad text from the service.
std::string compatto(const json& valore) { return valore.dump(-1, ' ', false, json::error_handler_t::replace); }

// Leaves the key out rather than writing "", so the page sees an absent field when the value is
// empty.
void se_non_vuoto(json& oggetto, const char* chiave, const std::string& testo) {
    if (!testo.empty()) oggetto[chiave] = testo;
}

// Zero means "not known" here: an fps of 0 produces no "fps" key at all, while 25 produces "fps":
// 25.
template <class N>
void se_non_zero(json& oggetto, const char* chiave, N numero) {
    if (numero != 0) oggetto[chiave] = numero;
}

// Only appunti, chi, controllo and dalMs are always present. Each of the other keys appears only
// when its value is non-empty or non-zero.
json json_sessione(const tolva::internal::SessioneInCorso& s) {
    json o = json::object();
    se_non_zero(o, "altezza", s.altezza());
    o["appunti"] = s.appunti();
    o["chi"] = s.chi();
    se_non_vuoto(o, "codec", s.codec());
    se_non_vuoto(o, "codice", s.codice());
    o["controllo"] = s.controllo();
    o["dalMs"] = s.dal_ms();
    se_non_zero(o, "fps", s.fps());
    se_non_zero(o, "kbps", s.kbps());
    se_non_zero(o, "larghezza", s.larghezza());
    se_non_zero(o, "rttMs", s.rtt_ms());
    se_non_vuoto(o, "stato", s.stato());
    se_non_vuoto(o, "strada", s.strada());
    se_non_vuoto(o, "studio", s.studio());
    return o;
}

}  // namespace

// Produces {"id":…,"risposta":…}. The page's listener resolves the pending promise for that id
// with the "risposta" value.
std::string risposta(std::uint64_t id, const json& valore) {
    return compatto(json{{"id", id}, {"risposta", valore}});
}

// The page tests only whether the "rifiuto" key exists, so even an empty text rejects the promise,
// as an Error carrying that text.
std::string rifiuto(std::uint64_t id, std::string_view testo) {
    return compatto(json{{"id", id}, {"rifiuto", testo}});
}

// The optional fields become keys only when they are set. aggiornamenti appears only when it is
// true, so false and absent look the same to the page.
json json_stato(const servizio::RapportoStato& r) {
    json o = json::object();
    if (r.aggiornamenti) o["aggiornamenti"] = true;
    o["arruolato"] = r.arruolato;
    if (r.device_id) o["deviceId"] = *r.device_id;
    se_non_vuoto(o, "diChi", r.di_chi);
    o["hostname"] = r.hostname;
    o["modo"] = r.modo;
    if (r.nome) o["nome"] = *r.nome;
    o["servizio"] = r.servizio;
    if (r.sessione) o["sessione"] = json_sessione(*r.sessione);
    se_non_vuoto(o, "studio", r.studio);
    se_non_vuoto(o, "versione", r.versione);
    return o;
}

// Returns a bare object without an id, unlike the functions below; the caller wraps it. "ok" tells
// the page which of the two shapes follows.
json json_esito_arruolamento(const servizio::EsitoCollegamento& esito) {
    if (const auto* si = std::get_if<servizio::EsitoCollegamento::Collegato>(&esito.v))
        return json{{"ok", true}, {"deviceId", si->device_id}, {"nome", si->nome}};
    const auto& no = std::get<servizio::EsitoCollegamento::NonCollegato>(esito.v);
    return json{{"ok", false}, {"codice", no.codice}, {"errore", no.errore}};
}

// ok is always present; modo and errore appear only when non-empty.
std::string json_esito_modo(std::uint64_t id, const tolva::internal::EsitoModo& esito) {
    json o{{"ok", esito.ok()}};
    se_non_vuoto(o, "modo", esito.modo());
    se_non_vuoto(o, "errore", esito.errore());
    return risposta(id, o);
}

// codice and secondiRimasti appear together and only when a code exists. secondiRimasti is then
// written even when it is 0.
std::string json_stato_assistenza(std::uint64_t id, const tolva::internal::StatoAssistenza& stato) {
    json o{{"stato", stato.stato()}};
    if (!stato.codice().empty()) {
        o["codice"] = stato.codice();
        o["secondiRimasti"] = stato.secondi_rimasti();
    }
    se_non_vuoto(o, "errore", stato.errore());
    se_non_vuoto(o, "nomeStudio", stato.nome_studio());
    return risposta(id, o);
}

// When a progress report is present, all eight of its fields are written, empty or zero ones
// included.
std::string json_esito_aggiorna(std::uint64_t id, const tolva::internal::EsitoAggiornaAdesso& esito) {
    json o{{"ok", esito.ok()}};
    se_non_vuoto(o, "errore", esito.errore());
    if (esito.has_avanzamento()) {
        const auto& a = esito.avanzamento();
        o["avanzamento"] = json{{"da", a.da()},
                                {"fase", a.fase()},
                                {"fatti", a.fatti()},
                                {"messaggio", a.messaggio()},
                                {"riavvioNecessario", a.riavvio_necessario()},
                                {"totale", a.totale()},
                                {"versioneCorrente", a.versione_corrente()},
                                {"versioneNuova", a.versione_nuova()}};
    }
    return risposta(id, o);
}

// The same shape as the mode outcome, without "modo".
std::string json_esito_scollega(std::uint64_t id, const tolva::internal::EsitoScollega& esito) {
    json o{{"ok", esito.ok()}};
    se_non_vuoto(o, "errore", esito.errore());
    return risposta(id, o);
}

}  // namespace tolva_darevuv::ponte

// --- the page's side of the bridge ---

#include <fmt/format.h>

#include <comune/utf8.hpp>

namespace tolva_darevuv::ponte {

namespace {

// The page-side bridge. script() fills %ORIGINE% and %VERSIONE% with JSON string literals. The
// script stops before defining window.tolva if the page's origin differs or there is no webview.
// chiedi gives ids from 1 upward and keeps the resolve and reject functions until a reply with
// that id arrives, and each reply is consumed once. Messages with "tasto" go to the keyboard
// callback instead. manda posts without waiting. fileDalPc awaits only "chiudi", the one action
// whose reply carries the batch outcome. window.tolva is frozen and non-configurable, so page code
// cannot swap it.
constexpr std::string_view SCRIPT = R"JS((function () {
  "use strict";
  var ORIGINE = %ORIGINE%;
  var VERSIONE = %VERSIONE%;
  if (window.location.origin !== ORIGINE) return;
  if (!window.chrome || !window.chrome.webview) return;
  var webview = window.chrome.webview;
  var inAttesa = new Map();
  var contatore = 1;
  var ascoltaTasti = null;

  function chiedi(messaggio) {
    var id = contatore++;
    messaggio.id = id;
    return new Promise(function (risolvi, rifiuta) {
      inAttesa.set(id, { risolvi: risolvi, rifiuta: rifiuta });
      webview.postMessage(messaggio);
    });
  }
  function manda(messaggio) { webview.postMessage(messaggio); }
  function testo(v) { return v === null || v === undefined ? "" : String(v); }

  webview.addEventListener("message", function (evento) {
    var dati = evento.data;
    if (dati && typeof dati === "object" && dati.tasto && ascoltaTasti) {
      ascoltaTasti(Number(dati.tasto.scancode), dati.tasto.esteso === true, dati.tasto.giu === true);
      return;
    }
    if (!dati || typeof dati !== "object" || typeof dati.id !== "number" || !inAttesa.has(dati.id)) return;
    var attesa = inAttesa.get(dati.id);
    inAttesa.delete(dati.id);
    if (Object.prototype.hasOwnProperty.call(dati, "rifiuto")) attesa.rifiuta(new Error(dati.rifiuto));
    else attesa.risolvi(dati.risposta);
  });

  var tolva = {
    versione: VERSIONE,
    stato: function () { return chiedi({ metodo: "stato" }); },
    arruola: function (token, nome, senzaConferma) {
      return chiedi({ metodo: "arruola", token: testo(token), nome: testo(nome), senzaConferma: senzaConferma === true });
    },
    impostaModo: function (senzaConferma) { return chiedi({ metodo: "impostaModo", senzaConferma: senzaConferma === true }); },
    assistenza: function () { return chiedi({ metodo: "assistenza" }); },
    assistenzaAnnulla: function () { return chiedi({ metodo: "assistenzaAnnulla" }); },
    assistenzaResta: function (resta) { return chiedi({ metodo: "assistenzaResta", resta: resta === true }); },
    scollega: function () { return chiedi({ metodo: "scollega" }); },
    aggiornaAdesso: function () { return chiedi({ metodo: "aggiornaAdesso" }); },
    avanzamentoAggiornamento: function () { return chiedi({ metodo: "avanzamentoAggiornamento" }); },
    apriRegistri: function () { manda({ metodo: "apriRegistri" }); },
    catturaTastiera: function (si, ascolta) {
      if (typeof ascolta === "function") ascoltaTasti = ascolta;
      manda({ metodo: "tastiera", cattura: si === true });
    },
    fileDalPc: function (c) {
      var m = { metodo: "fileDalPc", azione: String(c.azione), lotto: Number(c.lotto) };
      if (c.percorso !== null && c.percorso !== undefined) m.percorso = String(c.percorso);
      if (c.dati !== null && c.dati !== undefined) m.dati = String(c.dati);
      if (Array.isArray(c.cartelle)) m.cartelle = c.cartelle.map(String);
      if (Array.isArray(c.radici)) m.radici = c.radici.map(String);
      if (m.azione === "chiudi") return chiedi(m);
      manda(m);
      return Promise.resolve(null);
    },
    apriFileDalPc: function (lotto) { manda({ metodo: "apriFileDalPc", lotto: Number(lotto) }); }
  };
  Object.freeze(tolva);
  Object.defineProperty(window, "tolva", { value: tolva, writable: false, configurable: false, enumerable: true });
})();
)JS";

using nlohmann::json;

// An id or batch number: a whole non-negative JSON number, no fraction, no exponent.
std::optional<std::uint64_t> intero(const json& m, const char* chiave) {
    // A message that is not an object has no keys, so it yields no id or batch number.
    if (!m.is_object()) return std::nullopt;
    auto it = m.find(chiave);
    // Accepts an unsigned number, or a signed integer that is 0 or more. For example, 7 passes,
    // while -1, 7.0 (stored as a float) and "7" are all rejected.
    if (it == m.end() || !(it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
        return std::nullopt;
    return it->get<std::uint64_t>();
}

// Only a real JSON boolean counts: "true" or 1 give nullopt, which the callers treat as absent.
std::optional<bool> booleano(const json& m, const char* chiave) {
    auto it = m.find(chiave);
    if (it == m.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Returns a pointer into m, valid only while m lives unchanged. It is null when the key is missing
// or the value is not a string.
const std::string* testo(const json& m, const char* chiave) {
    auto it = m.find(chiave);
    if (it == m.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// Elements that are not strings are skipped silently. A missing key or a non-array gives an empty
// list.
std::vector<std::string> testi(const json& m, const char* chiave) {
    std::vector<std::string> fuori;
    auto it = m.find(chiave);
    if (it == m.end() || !it->is_array()) return fuori;
    for (const auto& e : *it)
        if (e.is_string()) fuori.push_back(e.get<std::string>());
    return fuori;
}

// The names follow the alternatives of AzioneFileDalPc by position: index 0 is Lotto, up to 5,
// which is Apri.
std::string_view nome_azione(const AzioneFileDalPc& a) {
    static constexpr std::string_view NOMI[] = {"Lotto", "Inizio", "Parte", "Fine", "Chiudi", "Apri"};
    return NOMI[a.v.index()];
}

}  // namespace

// Both values are dumped as quoted JSON strings, so they land in the script as literals. 9 and 10
// are the lengths of "%ORIGINE%" and "%VERSIONE%", and only the first occurrence of each is
// replaced.
std::string script(const main::Origine& origine, std::string_view versione) {
    std::string testo(SCRIPT);
    const auto o = json(main::testo_origine(origine)).dump();
    const auto v = json(std::string(versione)).dump(-1, ' ', false, json::error_handler_t::replace);
    testo.replace(testo.find("%ORIGINE%"), 9, o);
    testo.replace(testo.find("%VERSIONE%"), 10, v);
    return testo;
}

namespace {

// Log text for service requests. The token is printed only as <nascosto>, and nome is quoted with
// fmt's debug format or shown as None when absent.
std::string descrivi_servizio(const RichiestaServizio& r) {
    using S = RichiestaServizio;
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, S::Stato>) return fmt::format("Stato {{ id: {} }}", x.id);
            else if constexpr (std::is_same_v<T, S::Arruola>)
                return fmt::format("Arruola {{ id: {}, token: <nascosto>, nome: {}, senza_conferma: {} }}", x.id,
                                   x.nome ? fmt::format("Some({:?})", *x.nome) : "None", x.senza_conferma);
            else if constexpr (std::is_same_v<T, S::ImpostaModo>)
                return fmt::format("ImpostaModo {{ id: {}, senza_conferma: {} }}", x.id, x.senza_conferma);
            else if constexpr (std::is_same_v<T, S::Assistenza>) {
                // One Assistenza alternative covers three page methods; tipo tells which one to
                // name in the log.
                if (std::holds_alternative<servizio::TipoAssistenza::Annulla>(x.tipo.v))
                    return fmt::format("AssistenzaAnnulla {{ id: {} }}", x.id);
                if (const auto* resta = std::get_if<servizio::TipoAssistenza::Resta>(&x.tipo.v))
                    return fmt::format("AssistenzaResta {{ id: {}, resta: {} }}", x.id, resta->resta);
                return fmt::format("Assistenza {{ id: {} }}", x.id);
            } else if constexpr (std::is_same_v<T, S::Scollega>) return fmt::format("Scollega {{ id: {} }}", x.id);
            else if constexpr (std::is_same_v<T, S::AggiornaAdesso>)
                return fmt::format("{} {{ id: {} }}", x.solo_avanzamento ? "AvanzamentoAggiornamento" : "AggiornaAdesso", x.id);
            else return "Fine";
        },
        r.v);
}

}  // namespace

// Only requests that change something produce a line: enrolment, mode, cancelling or answering
// assistance, unlinking and an update check. Status queries, a plain assistance request and
// progress polling return nullopt.
std::optional<RigaDiLog> riga_di_log(const RichiestaServizio& r) {
    using S = RichiestaServizio;
    return std::visit(
        [](const auto& x) -> std::optional<RigaDiLog> {
            using T = std::decay_t<decltype(x)>;
            // The token is never put into the fields; a missing name is logged as "".
            if constexpr (std::is_same_v<T, S::Arruola>)
                return RigaDiLog{"la pagina chiede di collegare questo computer",
                                 {{"nome", x.nome.value_or("")}, {"senza_conferma", x.senza_conferma}}};
            else if constexpr (std::is_same_v<T, S::ImpostaModo>)
                return RigaDiLog{"la pagina imposta la modalita' di questo computer", {{"senza_conferma", x.senza_conferma}}};
            else if constexpr (std::is_same_v<T, S::Assistenza>) {
                if (std::holds_alternative<servizio::TipoAssistenza::Annulla>(x.tipo.v))
                    return RigaDiLog{"la pagina non aspetta piu'' un''assistenza", {}};
                if (const auto* resta = std::get_if<servizio::TipoAssistenza::Resta>(&x.tipo.v))
                    return RigaDiLog{"la pagina risponde alla domanda di fine assistenza", {{"resta", resta->resta}}};
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, S::Scollega>)
                return RigaDiLog{"la pagina chiede di scollegare questo computer", {}};
            else if constexpr (std::is_same_v<T, S::AggiornaAdesso>) {
                // Progress polling repeats often, so it is kept out of the log.
                if (x.solo_avanzamento) return std::nullopt;
                return RigaDiLog{"la pagina chiede di cercare subito gli aggiornamenti", {}};
            } else return std::nullopt;
        },
        r.v);
}

// One line per request for debug logs; file transfers show only the batch and the action name,
// never the data.
std::string descrivi(const RichiestaPonte& r) {
    using R = RichiestaPonte;
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, RichiestaServizio>) return descrivi_servizio(x);
            else if constexpr (std::is_same_v<T, R::ApriRegistri>) return "ApriRegistri";
            else if constexpr (std::is_same_v<T, R::Tastiera>) return fmt::format("Tastiera {{ cattura: {} }}", x.cattura);
            else if constexpr (std::is_same_v<T, R::FileDalPc>)
                return fmt::format("FileDalPc {{ lotto: {}, azione: {} }}", x.lotto, nome_azione(x.azione));
            else return "Riprova";
        },
        r.v);
}

// Ids follow the same rule as batch numbers: a whole non-negative number.
std::optional<std::uint64_t> id_richiesta(const json& messaggio) { return intero(messaggio, "id"); }

// Standard alphabet only. Any number of trailing '=' is dropped first; '=' elsewhere, whitespace,
// '-' and '_' make the input unreadable. For example, "TWE=" becomes "TWE": T=19, W=22, E=4. The
// second char completes 12 bits and emits (1238>>4)&0xff = 77 'M'. The third completes 10 bits and
// emits 97 'a', giving "Ma".
std::optional<std::string> decodifica_base64(std::string_view t) {
    while (!t.empty() && t.back() == '=') t.remove_suffix(1);
    auto valore = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // A lone last character carries only 6 bits, never a whole byte, so such a length cannot be
    // valid base64.
    if (t.size() % 4 == 1) return std::nullopt;
    std::string fuori;
    // Three bytes per full group of four characters, plus at most 2 for a shorter last group.
    fuori.reserve(t.size() / 4 * 3 + 2);
    std::uint32_t accumulo = 0;
    int bit = 0;
    for (char c : t) {
        const int v = valore(c);
        if (v < 0) return std::nullopt;
        // The 32-bit accumulator may drop its high bits as it shifts; only the lowest bit+8 bits
        // are ever read, so nothing is lost.
        accumulo = (accumulo << 6) | static_cast<std::uint32_t>(v);
        bit += 6;
        if (bit >= 8) {
            bit -= 8;
            fuori += static_cast<char>((accumulo >> bit) & 0xff);
        }
    }
    return fuori;
}

// Decodes one "fileDalPc" message into a batch action. The batch number is required for every
// action, and the action's name selects which other fields are required.
std::expected<RichiestaPonte, std::string> leggi_file_dal_pc(const json& m) {
    using R = RichiestaPonte;
    using A = AzioneFileDalPc;
    const auto lotto = intero(m, "lotto");
    // The batch number is checked before the action, so a message with neither reports the missing
    // lotto.
    if (!lotto) return std::unexpected("`fileDalPc` senza `lotto`");
    const auto* azione = testo(m, "azione");
    R::FileDalPc f{.lotto = static_cast<std::uint32_t>(*lotto), .azione = {}};
    if (!azione) return std::unexpected("`fileDalPc` con un'azione che non si conosce");
    if (*azione == "lotto") {
        // Absent or malformed cartelle and radici become empty lists rather than errors.
        f.azione.v = A::Lotto{testi(m, "cartelle"), testi(m, "radici")};
    } else if (*azione == "inizio") {
        const auto* percorso = testo(m, "percorso");
        if (!percorso) return std::unexpected("`fileDalPc` inizio senza `percorso`");
        f.azione.v = A::Inizio{*percorso};
    } else if (*azione == "parte") {
        const auto* dati = testo(m, "dati");
        // A missing "dati" and undecodable base64 end in the same error.
        auto bytes = dati ? decodifica_base64(*dati) : std::nullopt;
        if (!bytes) return std::unexpected("`fileDalPc` parte senza dati leggibili");
        f.azione.v = A::Parte{std::move(*bytes)};
    } else if (*azione == "fine") {
        f.azione.v = A::Fine{};
    } else if (*azione == "chiudi") {
        // Only "chiudi" is awaited by the page, so only it needs the id that its reply goes to.
        const auto id = id_richiesta(m);
        if (!id) return std::unexpected("`fileDalPc` chiudi senza `id`");
        f.azione.v = A::Chiudi{*id};
    } else {
        return std::unexpected("`fileDalPc` con un'azione che non si conosce");
    }
    return R{std::move(f)};
}

// Turns one message text into a request. sorgente is checked against our origin. chiave is the
// fallback page's key; when it is empty, only messages from our own origin are accepted.
std::expected<RichiestaPonte, std::string> leggi_richiesta(std::string_view testo_json, std::string_view sorgente,
                                                           const main::Origine& origine, std::string_view chiave) {
    using R = RichiestaPonte;
    using S = RichiestaServizio;
    json m;
    try {
        m = json::parse(testo_json);
    } catch (const json::exception&) {
        return std::unexpected("messaggio che non e' JSON");
    }
    // A JSON value that is not an object, such as an array or a number, is treated as having no
    // method.
    const auto* metodo_p = m.is_object() ? testo(m, "metodo") : nullptr;
    if (!metodo_p) return std::unexpected("messaggio senza `metodo`");
    const std::string& metodo = *metodo_p;

    const bool nostra = main::stessa_origine(origine, sorgente);
    const auto* chiave_messaggio = testo(m, "chiave");
    // Builds the same rejection for both paths that refuse a foreign message.
    const auto straniera = [&] {
        return std::unexpected(
            fmt::format("`{}` da un'origine che non e' la nostra e senza la chiave della pagina di ripiego: buttato", metodo));
    };
    // A key of the right length routes the message to the key check. A message from our own origin
    // passes on to the normal methods whatever its key says. A foreign one must match the key
    // exactly and may only retry or open the logs.
    if (!chiave.empty() && chiave_messaggio && chiave_messaggio->size() == chiave.size()) {
        if (!nostra) {
            if (*chiave_messaggio != chiave) return straniera();
            if (metodo == "apriRegistri") return R{R::ApriRegistri{}};
            if (metodo == "riprova") return R{R::Riprova{}};
            return std::unexpected(
                fmt::format("`{}` dalla pagina di ripiego: da li' si puo' solo riprovare e aprire i registri", metodo));
        }
    } else if (!nostra) {
        // Without a usable key, a foreign origin is always rejected.
        return straniera();
    }

    // Every method whose answer the page awaits must carry an id; otherwise it is rejected here,
    // before the request is built.
    auto con_id = [&](auto costruisci) -> std::expected<RichiestaPonte, std::string> {
        const auto id = id_richiesta(m);
        if (!id) return std::unexpected(fmt::format("`{}` senza `id`", metodo));
        return costruisci(*id);
    };
    if (metodo == "stato") return con_id([](std::uint64_t id) -> std::expected<R, std::string> { return R{S{S::Stato{id}}}; });
    if (metodo == "arruola")
        return con_id([&](std::uint64_t id) -> std::expected<R, std::string> {
            const auto* token = testo(m, "token");
            if (!token) return std::unexpected("`arruola` senza `token`");
            std::optional<std::string> nome;
            // The name is trimmed; a name that is blank after trimming counts as not given.
            if (const auto* n = testo(m, "nome")) {
                const auto pulito = comune::utf8::taglia_spazi(*n);
                if (!pulito.empty()) nome = std::string(pulito);
            }
            // senzaConferma is optional here and false when absent or not a boolean. impostaModo
            // below requires it.
            return R{S{S::Arruola{id, *token, std::move(nome), booleano(m, "senzaConferma").value_or(false)}}};
        });
    if (metodo == "impostaModo")
        return con_id([&](std::uint64_t id) -> std::expected<R, std::string> {
            const auto senza = booleano(m, "senzaConferma");
            if (!senza) return std::unexpected("`impostaModo` senza `senzaConferma` booleano");
            return R{S{S::ImpostaModo{id, *senza}}};
        });
    // A plain request for assistance; cancelling and answering share the same alternative with a
    // different tipo.
    if (metodo == "assistenza") return con_id([](std::uint64_t id) -> std::expected<R, std::string> { return R{S{S::Assistenza{id, {servizio::TipoAssistenza::Chiedi{}}}}}; });
    if (metodo == "assistenzaAnnulla")
        return con_id([](std::uint64_t id) -> std::expected<R, std::string> { return R{S{S::Assistenza{id, {servizio::TipoAssistenza::Annulla{}}}}}; });
    if (metodo == "assistenzaResta")
        return con_id([&](std::uint64_t id) -> std::expected<R, std::string> {
            const auto resta = booleano(m, "resta");
            if (!resta) return std::unexpected("`assistenzaResta` senza `resta` booleano");
            return R{S{S::Assistenza{id, {servizio::TipoAssistenza::Resta{*resta}}}}};
        });
    if (metodo == "scollega") return con_id([](std::uint64_t id) -> std::expected<R, std::string> { return R{S{S::Scollega{id}}}; });
    // Both update methods build AggiornaAdesso; the flag separates a real check (false) from
    // progress polling (true).
    if (metodo == "aggiornaAdesso")
        return con_id([](std::uint64_t id) -> std::expected<R, std::string> { return R{S{S::AggiornaAdesso{id, false}}}; });
    if (metodo == "avanzamentoAggiornamento")
        return con_id([](std::uint64_t id) -> std::expected<R, std::string> { return R{S{S::AggiornaAdesso{id, true}}}; });
    // The methods from here on need no id, because the script sends them without awaiting a reply.
    if (metodo == "apriRegistri") return R{R::ApriRegistri{}};
    // A missing or non-boolean "cattura" means releasing the keyboard.
    if (metodo == "tastiera") return R{R::Tastiera{booleano(m, "cattura").value_or(false)}};
    if (metodo == "fileDalPc") return leggi_file_dal_pc(m);
    if (metodo == "apriFileDalPc") {
        const auto lotto = intero(m, "lotto");
        if (!lotto) return std::unexpected("`apriFileDalPc` senza `lotto`");
        // Opening a batch's folder is a file action too, so it shares the batch dispatch of the
        // receiving worker.
        return R{R::FileDalPc{static_cast<std::uint32_t>(*lotto), AzioneFileDalPc{AzioneFileDalPc::Apri{}}}};
    }
    // Also reachable from our own origin, not only from the fallback page.
    if (metodo == "riprova") return R{R::Riprova{}};
    return std::unexpected(fmt::format("metodo `{}` che il ponte non conosce", metodo));
}

}  // namespace tolva_darevuv::ponte
