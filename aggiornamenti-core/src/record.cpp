/*
 * Reads and writes the updater's JSON records: the state with its per-version counters and
 * failures, the pending install and the last outcome. Each reader first parses the text into a
 * bounded JSON value. A second SAX pass then collects keys that repeat within one object, so that
 * a record's own fields can refuse duplicates while the version maps keep their last value. Fields
 * are read one by one with helpers that leave a missing field at its default and fail on a wrong
 * type or an out-of-range number. The pruning and merging functions work on an in-memory `Stato`
 * before it is written back.
 */
#include <aggiornamenti_core/record.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include <aggiornamenti_core/versione.hpp>
#include <comune/json_rigoroso.hpp>

namespace aggiornamenti_core {

namespace {

using JsonLetto = nlohmann::json;

// Finds keys given twice in one object; the plain parser keeps the last one, which is right for the
// version maps but not for a record's own keys.
class Doppioni : public nlohmann::json_sax<JsonLetto> {
public:
    // (path of the object, repeated key)
    std::vector<std::pair<std::vector<std::string>, std::string>> trovati;

    // Scalar values change no state; only objects, arrays and keys move the path and the key sets.
    bool null() override { return valore(); }
    bool boolean(bool) override { return valore(); }
    bool number_integer(number_integer_t) override { return valore(); }
    bool number_unsigned(number_unsigned_t) override { return valore(); }
    bool number_float(number_float_t, const string_t&) override { return valore(); }
    bool string(string_t&) override { return valore(); }
    bool binary(binary_t&) override { return valore(); }
    // Each object gets a fresh key set, so a key repeated across different objects is not counted
    // as a duplicate.
    bool start_object(std::size_t) override {
        apri();
        pila_.push_back({{}, true});
        return true;
    }
    // The path recorded is the object's own path, for example {"fallite", "1.2.3"} for a failure
    // entry and {} for the top level.
    bool key(string_t& k) override {
        auto& alto = pila_.back();
        if (!alto.chiavi.insert(k).second) trovati.emplace_back(percorso_, k);
        chiave_ = k;
        return true;
    }
    bool end_object() override { return chiudi(); }
    // Arrays take a stack level too, so that the matching end_array pops the right one; their path
    // segment is "[]".
    bool start_array(std::size_t) override {
        apri();
        pila_.push_back({{}, false});
        return true;
    }
    bool end_array() override { return chiudi(); }
    // Returning false stops the pass on bad syntax; the text has already been validated by the
    // first parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Livello {
        std::set<std::string> chiavi;
        bool oggetto;
    };
    // The root has no parent and adds no segment, so top-level keys are reported with an empty
    // path.
    void apri() {
        if (!pila_.empty()) percorso_.push_back(pila_.back().oggetto ? chiave_ : std::string("[]"));
    }
    // The root's close finds an empty path and pops nothing, keeping the stack and the path in
    // step.
    bool chiudi() {
        pila_.pop_back();
        if (!percorso_.empty()) percorso_.pop_back();
        return true;
    }
    bool valore() { return true; }
    std::vector<Livello> pila_;
    std::vector<std::string> percorso_;
    std::string chiave_;
};

struct Letto {
    JsonLetto valore;
    std::vector<std::pair<std::vector<std::string>, std::string>> doppioni;
};

// Refuses a leading UTF-8 BOM, anything that does not parse and any top level other than an
// object.
Risultato<Letto> analizza(std::string_view testo) {
    if (testo.starts_with("\xEF\xBB\xBF")) return comune::fallisce("il file comincia con un BOM");
    Letto l;
    // Bounded in size and depth; a repeated key keeps its last value, as the version maps want.
    auto valore = comune::json::leggi_limitato(testo);
    if (!valore) return comune::fallisce("JSON non valido");
    l.valore = std::move(*valore);
    if (!l.valore.is_object()) return comune::fallisce("il JSON non e' un oggetto");
    Doppioni d;
    // The second pass over the same text only collects repeated keys; the value kept is the one
    // from the first parse.
    JsonLetto::sax_parse(testo.begin(), testo.end(), &d);
    l.doppioni = std::move(d.trovati);
    return l;
}

// Refuses a repeated key among `dichiarate` in the object at `percorso`.
Risultato<void> nessun_doppione(const Letto& l, const std::vector<std::string>& percorso,
                                std::initializer_list<std::string_view> dichiarate) {
    for (const auto& [dove, chiave] : l.doppioni) {
        if (dove != percorso) continue;
        if (std::find(dichiarate.begin(), dichiarate.end(), chiave) != dichiarate.end())
            return comune::fallisce(fmt::format("la chiave \"{}\" compare due volte", chiave));
    }
    return {};
}

Risultato<void> campo_storto(std::string_view chiave) {
    return comune::fallisce(fmt::format("il campo \"{}\" non va bene", chiave));
}

// Gives a pointer into `o`, valid only while `o` lives, or null when the key is absent.
const JsonLetto* cerca(const JsonLetto& o, std::string_view chiave) {
    const auto it = o.find(chiave);
    return it == o.end() ? nullptr : &*it;
}

// A missing key leaves `out` as it was, so absent fields keep their defaults; a present key that
// is not a string fails.
Risultato<void> leggi_testo(const JsonLetto& o, std::string_view chiave, std::string& out) {
    const auto* v = cerca(o, chiave);
    if (!v) return {};
    if (!v->is_string()) return campo_storto(chiave);
    out = v->get<std::string>();
    return {};
}

// A JSON null counts as absent and leaves `out` empty.
Risultato<void> leggi_testo_opz(const JsonLetto& o, std::string_view chiave, std::optional<std::string>& out) {
    const auto* v = cerca(o, chiave);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return campo_storto(chiave);
    out = v->get<std::string>();
    return {};
}

// Accepts only what `come_u64` reads as an unsigned integer that fits in N; for example 5000000000
// is refused for std::uint32_t.
template <class N>
std::optional<N> numero(const JsonLetto& v) {
    const auto n = comune::json::come_u64(v);
    if (!n || *n > std::numeric_limits<N>::max()) return std::nullopt;
    return static_cast<N>(*n);
}

template <class N>
Risultato<void> leggi_numero(const JsonLetto& o, std::string_view chiave, N& out) {
    const auto* v = cerca(o, chiave);
    if (!v) return {};
    const auto n = numero<N>(*v);
    if (!n) return campo_storto(chiave);
    out = *n;
    return {};
}

template <class N>
Risultato<void> leggi_numero_opz(const JsonLetto& o, std::string_view chiave, std::optional<N>& out) {
    const auto* v = cerca(o, chiave);
    if (!v || v->is_null()) return {};
    const auto n = numero<N>(*v);
    if (!n) return campo_storto(chiave);
    out = *n;
    return {};
}

// A map keyed by version text; `voce` reads one value.
template <class T, class F>
Risultato<void> leggi_mappa(const JsonLetto& o, std::string_view chiave, std::map<std::string, T>& out, F voce) {
    // One bad entry fails the whole field with the map's key name, not the entry's; good entries
    // are added to `out`.
    const auto* v = cerca(o, chiave);
    if (!v) return {};
    if (!v->is_object()) return campo_storto(chiave);
    for (const auto& [k, x] : v->items()) {
        auto letto = voce(k, x);
        if (!letto) return campo_storto(chiave);
        out[k] = std::move(*letto);
    }
    return {};
}

// Returns the expression's error from the enclosing function at once, so later fields are not
// read.
#define PROVA(espr)                                   \
    do {                                              \
        if (auto r_ = (espr); !r_) return std::unexpected(std::move(r_.error())); \
    } while (0)

template <class N>
auto voce_numero() {
    return [](const std::string&, const JsonLetto& x) { return numero<N>(x); };
}

// Converts each value with `conv` and keeps the map's own keys.
Json mappa_json(const auto& m, auto conv) {
    Json o = Json::object();
    for (const auto& [k, v] : m) o[k] = conv(v);
    return o;
}

// An empty optional becomes JSON null, so the key is still written.
Json opz(const auto& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Every field is written, null when empty, so the record always has the same set of keys.
Json a_json(const Stato& s) {
    Json j = Json::object();
    j["ultimo_giro"] = opz(s.ultimo_giro);
    j["ultimo_esito"] = opz(s.ultimo_esito);
    j["visto_versione"] = opz(s.visto_versione);
    j["visto_iat"] = opz(s.visto_iat);
    const auto stesso = [](const auto& v) { return Json(v); };
    j["tentativi"] = mappa_json(s.tentativi, stesso);
    j["transitori"] = mappa_json(s.transitori, stesso);
    j["tentativi_iat"] = mappa_json(s.tentativi_iat, stesso);
    j["fallite"] = mappa_json(s.fallite, [](const Fallita& f) {
        Json o = Json::object();
        o["quando"] = f.quando;
        o["motivo"] = f.motivo;
        return o;
    });
    j["impronte"] = mappa_json(s.impronte, stesso);
    return j;
}

// Unlike the state, empty optional fields are left out rather than written as null.
Json a_json(const Pendente& p) {
    Json j = Json::object();
    j["da"] = p.da;
    j["a"] = p.a;
    j["msi"] = p.msi.string();
    if (p.msi_precedente) j["msi_precedente"] = p.msi_precedente->string();
    j["avviato_alle"] = p.avviato_alle;
    if (p.vista_a_alle) j["vista_a_alle"] = *p.vista_a_alle;
    if (p.pid_visto) j["pid_visto"] = *p.pid_visto;
    return j;
}

Json a_json(const Ultimo& u) {
    Json j = Json::object();
    j["esito"] = u.esito;
    j["da"] = u.da;
    j["a"] = u.a;
    j["quando"] = u.quando;
    if (u.motivo) j["motivo"] = *u.motivo;
    return j;
}

// Indents by two spaces; text that is not valid UTF-8, such as a path holding such bytes, makes
// the dump throw and is reported as a failure.
Risultato<std::string> testo_json(const Json& j) {
    try {
        return j.dump(2);
    } catch (const nlohmann::json::type_error&) {
        return comune::fallisce("path contains invalid UTF-8 characters");
    }
}

// Every field is optional; a missing map stays empty and a missing scalar stays unset.
Risultato<Stato> stato_da_testo(std::string_view testo) {
    auto l = analizza(testo);
    if (!l) return std::unexpected(std::move(l.error()));
    // Only these keys are checked for repeats at the top level; a repeated unknown key is let
    // through.
    PROVA(nessun_doppione(*l, {}, {"ultimo_giro", "ultimo_esito", "visto_versione", "visto_iat", "tentativi",
                                   "transitori", "tentativi_iat", "fallite", "impronte"}));
    const JsonLetto& o = l->valore;
    Stato s;
    PROVA(leggi_testo_opz(o, "ultimo_giro", s.ultimo_giro));
    PROVA(leggi_testo_opz(o, "ultimo_esito", s.ultimo_esito));
    PROVA(leggi_testo_opz(o, "visto_versione", s.visto_versione));
    PROVA(leggi_numero_opz(o, "visto_iat", s.visto_iat));
    PROVA(leggi_mappa(o, "tentativi", s.tentativi, voce_numero<std::uint32_t>()));
    PROVA(leggi_mappa(o, "transitori", s.transitori, voce_numero<std::uint32_t>()));
    PROVA(leggi_mappa(o, "tentativi_iat", s.tentativi_iat, voce_numero<std::uint64_t>()));
    bool doppione_in_fallita = false;
    // An entry must be an object with no repeated "quando" or "motivo", with a "quando" that fits
    // in 64 bits and a "motivo" that is a string. Either field may be missing and then stays at
    // its default.
    PROVA(leggi_mappa(o, "fallite", s.fallite, [&](const std::string& k, const JsonLetto& x) -> std::optional<Fallita> {
        if (!x.is_object()) return std::nullopt;
        if (!nessun_doppione(*l, {"fallite", k}, {"quando", "motivo"})) {
            doppione_in_fallita = true;
            return std::nullopt;
        }
        Fallita f;
        if (!leggi_numero(x, "quando", f.quando) || !leggi_testo(x, "motivo", f.motivo)) return std::nullopt;
        return f;
    }));
    if (doppione_in_fallita) return comune::fallisce("una voce di fallite ripete una chiave");
    // Fingerprints must be strings; any other value fails the whole "impronte" field.
    PROVA(leggi_mappa(o, "impronte", s.impronte, [](const std::string&, const JsonLetto& x) -> std::optional<std::string> {
        if (!x.is_string()) return std::nullopt;
        return x.get<std::string>();
    }));
    return s;
}

// Fields that are absent keep their defaults, empty text or zero; nothing here makes a field
// required.
Risultato<Pendente> pendente_da_testo(std::string_view testo) {
    auto l = analizza(testo);
    if (!l) return std::unexpected(std::move(l.error()));
    PROVA(nessun_doppione(*l, {}, {"da", "a", "msi", "msi_precedente", "avviato_alle", "vista_a_alle", "pid_visto"}));
    const JsonLetto& o = l->valore;
    Pendente p;
    std::string msi;
    std::optional<std::string> precedente;
    PROVA(leggi_testo(o, "da", p.da));
    PROVA(leggi_testo(o, "a", p.a));
    PROVA(leggi_testo(o, "msi", msi));
    PROVA(leggi_testo_opz(o, "msi_precedente", precedente));
    PROVA(leggi_numero(o, "avviato_alle", p.avviato_alle));
    PROVA(leggi_numero_opz(o, "vista_a_alle", p.vista_a_alle));
    PROVA(leggi_numero_opz(o, "pid_visto", p.pid_visto));
    p.msi = msi;
    if (precedente) p.msi_precedente = *precedente;
    return p;
}

// All five fields are text; "motivo" may be absent or null.
Risultato<Ultimo> ultimo_da_testo(std::string_view testo) {
    auto l = analizza(testo);
    if (!l) return std::unexpected(std::move(l.error()));
    PROVA(nessun_doppione(*l, {}, {"esito", "da", "a", "quando", "motivo"}));
    const JsonLetto& o = l->valore;
    Ultimo u;
    PROVA(leggi_testo(o, "esito", u.esito));
    PROVA(leggi_testo(o, "da", u.da));
    PROVA(leggi_testo(o, "a", u.a));
    PROVA(leggi_testo(o, "quando", u.quando));
    PROVA(leggi_testo_opz(o, "motivo", u.motivo));
    return u;
}

std::optional<Versione> versione_abc(std::string_view testo) {
    Versione v{};
    std::size_t parte = 0;
    std::size_t inizio = 0;
    while (true) {
        const std::size_t punto = testo.find('.', inizio);
        const std::string_view pezzo = testo.substr(inizio, punto == std::string_view::npos ? std::string_view::npos : punto - inizio);
        // A fourth part is refused here before it is parsed, and an empty part from a leading,
        // trailing or doubled dot is refused too.
        if (parte >= 3 || pezzo.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (const char c : pezzo) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            // The check runs after every digit, so `n` never exceeds the 32-bit limit before the
            // next multiplication by ten, which cannot overflow 64 bits.
            if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        }
        v[parte++] = static_cast<std::uint32_t>(n);
        if (punto == std::string_view::npos) break;
        inizio = punto + 1;
    }
    if (parte != 3) return std::nullopt;
    return v;
}

// Keeps a version's counters and failures only if it reads as newer than the running version and,
// when an offer is given, is that offer. With 1.4.0 running and 1.5.0 offered, 1.3.0 and 1.6.0 are
// pruned and 1.5.0 stays. If the running version does not read, every key is pruned. The
// fingerprints are never touched.
std::vector<std::string> versioni_da_potare(Stato& stato, std::string_view in_esecuzione,
                                            std::optional<std::string_view> offerta) {
    // Keys read as the update decision reads versions: a pre-release it may offer keeps its entries.
    const auto corrente = VersioneSemantica::leggi(in_esecuzione);
    const auto sopravvive = [&](const std::string& chiave) {
        const auto v = VersioneSemantica::leggi(chiave);
        // A key that does not read as a version is pruned as well.
        if (!v || !corrente || !(*v > *corrente)) return false;
        return !offerta || chiave == *offerta;
    };
    std::set<std::string> potate;  // byte order, each once
    const auto visita = [&](const auto& mappa) {
        for (const auto& [k, _] : mappa)
            if (!sopravvive(k)) potate.insert(k);
    };
    visita(stato.tentativi);
    visita(stato.transitori);
    visita(stato.tentativi_iat);
    visita(stato.fallite);
    // A version is removed from all four maps together, even if it was found in only one of them.
    for (const auto& k : potate) {
        stato.tentativi.erase(k);
        stato.transitori.erase(k);
        stato.tentativi_iat.erase(k);
        stato.fallite.erase(k);
    }
    return {potate.begin(), potate.end()};
}

// Fingerprints on disk replace those in memory wholesale. A failure from disk is taken unless its
// version was just pruned or memory already holds one at least as recent: memory at 100 against
// disk at 120 takes the disk entry, and against 80 keeps memory's.
void unisci_da_disco(Stato& stato, const Stato& disco, const std::vector<std::string>& potate) {
    stato.impronte = disco.impronte;
    for (const auto& [versione, voce] : disco.fallite) {
        if (std::find(potate.begin(), potate.end(), versione) != potate.end()) continue;
        const auto it = stato.fallite.find(versione);
        if (it != stato.fallite.end() && it->second.quando >= voce.quando) continue;
        stato.fallite[versione] = voce;
    }
}

// A recorded failure applies only if it is not older than the manifest's `iat`. For example, a
// failure at 90 is ignored for an `iat` of 100, so that version can be tried again.
std::optional<Fallita> fallita_per(const Stato& stato, std::string_view versione, std::uint64_t iat) {
    const auto it = stato.fallite.find(std::string(versione));
    if (it == stato.fallite.end() || it->second.quando < iat) return std::nullopt;
    return it->second;
}

// Both the version and its iat must be present; one without the other counts as nothing seen.
std::optional<std::pair<std::string, std::uint64_t>> ultimo_visto(const Stato& stato) {
    if (!stato.visto_versione || !stato.visto_iat) return std::nullopt;
    return std::pair{*stato.visto_versione, *stato.visto_iat};
}

// Marking a version failed clears its retry counters, so they start from zero if the failure is
// later dropped.
void segna_fallita(Stato& stato, const std::string& versione, std::uint64_t quando, std::string motivo) {
    stato.fallite[versione] = Fallita{quando, std::move(motivo)};
    stato.tentativi.erase(versione);
    stato.transitori.erase(versione);
    stato.tentativi_iat.erase(versione);
}

}  // namespace aggiornamenti_core
