/*
 * Loads policy.toml in two stages. FilePolicy::da_testo parses the TOML into raw records, and each
 * known table checks its keys strictly against a Chiave list. valida then turns those records into
 * a Policy, checking ranges, addresses and formats and filling in defaults. leggi_policy chains a
 * size-capped read, a UTF-8 check, parsing and validation, and adds context to the error at each
 * step. Enum names come from fixed arrays indexed by the enumerator value. Policy::prudente gives
 * a consent-mode policy with default rights.
 */
#include <tolva_agent/policy/policy.hpp>


#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cloud_link/indirizzo_signal.hpp>
#include <comune/errore_os.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/file.hpp>

namespace tolva_agent::policy {

namespace fs = std::filesystem;
using comune::Errore;
using comune::fallisce;

// ---- Names -------------------------------------------------------------------------------

namespace {

// The order must match the enumerator values of Modo and Canale, since testo and modo_da_testo
// index and cast by position.
constexpr std::array<std::string_view, 3> TESTI_MODO = {"unattended", "approval", "consent"};
constexpr std::array<std::string_view, 2> TESTI_CANALE = {"stabile", "beta"};

}  // namespace

// There is no bounds check here: m must be one of the three listed modes.
std::string_view testo(Modo m) { return TESTI_MODO[static_cast<std::size_t>(m)]; }

// Matching is exact and case-sensitive, so "Consent" or " consent" gives nullopt.
std::optional<Modo> modo_da_testo(std::string_view t) {
    for (std::size_t i = 0; i < TESTI_MODO.size(); ++i)
        if (TESTI_MODO[i] == t) return static_cast<Modo>(i);
    return std::nullopt;
}

std::string_view testo(Canale c) { return TESTI_CANALE[static_cast<std::size_t>(c)]; }

// Any value other than Software prints as "mf".
std::string_view testo(ForzaEncoder f) { return f == ForzaEncoder::Software ? "software" : "mf"; }

// Consent mode with default-constructed rights.
Policy Policy::prudente() {
    Policy p;
    p.modo = Modo::Consent;
    p.diritti = Diritti{};
    return p;
}

// ---- Reading the document ----------------------------------------------------------------

namespace {

// Gives the Italian name of a node's type for the type-mismatch messages. Any kind not listed
// reads as "niente".
std::string_view nome_tipo(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "una stringa";
        case toml::node_type::integer: return "un intero";
        case toml::node_type::floating_point: return "un numero con la virgola";
        case toml::node_type::boolean: return "un booleano";
        case toml::node_type::array: return "un array";
        case toml::node_type::table: return "una tabella";
        case toml::node_type::date: return "una data";
        case toml::node_type::time: return "un'ora";
        case toml::node_type::date_time: return "una data con l'ora";
        default: return "niente";
    }
}

Errore tipo_sbagliato(std::string_view nome, const toml::node& n, std::string_view atteso) {
    return Errore(fmt::format("`{}` è {}, e doveva essere {}", nome, nome_tipo(n), atteso));
}

Risultato<std::string> leggi_testo(std::string_view nome, const toml::node& n) {
    if (const auto* s = n.as_string()) return s->get();
    return std::unexpected(tipo_sbagliato(nome, n, "una stringa"));
}

Risultato<bool> leggi_booleano(std::string_view nome, const toml::node& n) {
    if (const auto* b = n.as_boolean()) return b->get();
    return std::unexpected(tipo_sbagliato(nome, n, "un booleano"));
}

template <class Intero>
Risultato<Intero> leggi_intero(std::string_view nome, const toml::node& n) {
    const auto* i = n.as_integer();
    if (!i) return std::unexpected(tipo_sbagliato(nome, n, "un intero"));
    const std::int64_t v = i->get();
    constexpr auto massimo = std::numeric_limits<Intero>::max();
    // The range is 0 to the maximum of the target type, and negatives are caught before the
    // unsigned cast. Example: porta = 70000 read as uint16_t fails with "fuori dall'intervallo da
    // 0 a 65535".
    if (v < 0 || static_cast<std::uint64_t>(v) > massimo)
        return fallisce(fmt::format("`{}` vale {}, fuori dall'intervallo da 0 a {}", nome, v, massimo));
    return static_cast<Intero>(v);
}

// One key of a table: its name and how its value lands in the record.
template <class Record>
struct Chiave {
    std::string_view nome;
    // Receives the dotted full name, e.g. rights.control, so error messages point at the exact
    // key.
    std::function<Risultato<void>(Record&, std::string_view nome_completo, const toml::node&)> leggi;
};

// Each table declares its keys one per line through a pointer to member. The field is assigned
// only after its value reads correctly, so a failed read leaves the default.
template <class Record, auto Campo>
Chiave<Record> testo_opzionale(std::string_view nome) {
    return {nome, [](Record& r, std::string_view completo, const toml::node& n) -> Risultato<void> {
                auto v = leggi_testo(completo, n);
                if (!v) return std::unexpected(v.error());
                r.*Campo = std::move(*v);
                return {};
            }};
}

template <class Record, auto Campo>
Chiave<Record> booleano(std::string_view nome) {
    return {nome, [](Record& r, std::string_view completo, const toml::node& n) -> Risultato<void> {
                auto v = leggi_booleano(completo, n);
                if (!v) return std::unexpected(v.error());
                r.*Campo = *v;
                return {};
            }};
}

template <class Record, class Intero, auto Campo>
Chiave<Record> intero(std::string_view nome) {
    return {nome, [](Record& r, std::string_view completo, const toml::node& n) -> Risultato<void> {
                auto v = leggi_intero<Intero>(completo, n);
                if (!v) return std::unexpected(v.error());
                r.*Campo = *v;
                return {};
            }};
}

// A declared table: any key it does not declare refuses the whole file, however harmless.
template <class Record>
Risultato<Record> leggi_tabella(std::string_view tabella, std::string_view nome_record, const toml::node& nodo,
                                std::span<const Chiave<Record>> chiavi) {
    // Keys are read in document order and the first error stops the read. The record starts
    // default-constructed, so keys the file omits keep their defaults.
    const auto* t = nodo.as_table();
    if (!t) return std::unexpected(tipo_sbagliato(tabella, nodo, fmt::format("una tabella {}", nome_record)));
    Record r;
    for (auto&& [chiave, valore] : *t) {
        const std::string_view nome = chiave.str();
        const Chiave<Record>* trovata = nullptr;
        for (const auto& c : chiavi)
            if (c.nome == nome) trovata = &c;
        if (!trovata) {
            std::string previste;
            // Lists the declared keys for the message, e.g. `control`, `view`, `clipboard`,
            // `files`.
            for (const auto& c : chiavi) previste += fmt::format("{}`{}`", previste.empty() ? "" : ", ", c.nome);
            return fallisce(fmt::format("campo sconosciuto `{}` in `{}`, quelli previsti sono {}", nome, tabella, previste));
        }
        auto esito = trovata->leggi(r, fmt::format("{}.{}", tabella, nome), valore);
        if (!esito) return std::unexpected(esito.error());
    }
    return r;
}

// The target field is overwritten only when the whole table reads without error.
template <class Record>
Risultato<void> in_campo(Record& campo, std::string_view tabella, std::string_view nome_record, const toml::node& nodo,
                         std::span<const Chiave<Record>> chiavi) {
    auto r = leggi_tabella<Record>(tabella, nome_record, nodo, chiavi);
    if (!r) return std::unexpected(r.error());
    campo = std::move(*r);
    return {};
}

// Each array size must equal its number of entries. Every table lists the only keys leggi_tabella
// accepts in it.
const std::array<Chiave<DirittiFile>, 4> CHIAVI_DIRITTI = {
    booleano<DirittiFile, &DirittiFile::control>("control"),
    booleano<DirittiFile, &DirittiFile::view>("view"),
    booleano<DirittiFile, &DirittiFile::clipboard>("clipboard"),
    booleano<DirittiFile, &DirittiFile::files>("files"),
};
const std::array<Chiave<SignalingFile>, 1> CHIAVI_SIGNALING = {
    intero<SignalingFile, std::uint16_t, &SignalingFile::porta>("porta"),
};
const std::array<Chiave<LogFile>, 2> CHIAVI_LOG = {
    testo_opzionale<LogFile, &LogFile::livello>("livello"),
    booleano<LogFile, &LogFile::diagnostica>("diagnostica"),
};
const std::array<Chiave<EncoderFile>, 1> CHIAVI_ENCODER = {
    testo_opzionale<EncoderFile, &EncoderFile::force>("force"),
};
const std::array<Chiave<CloudFile>, 3> CHIAVI_CLOUD = {
    testo_opzionale<CloudFile, &CloudFile::api>("api"),
    testo_opzionale<CloudFile, &CloudFile::signal>("signal"),
    testo_opzionale<CloudFile, &CloudFile::ca_file>("ca_file"),
};
const std::array<Chiave<AggiornamentiFile>, 6> CHIAVI_AGGIORNAMENTI = {
    booleano<AggiornamentiFile, &AggiornamentiFile::abilitati>("abilitati"),
    testo_opzionale<AggiornamentiFile, &AggiornamentiFile::canale>("canale"),
    intero<AggiornamentiFile, std::uint32_t, &AggiornamentiFile::intervallo_ore>("intervallo_ore"),
    booleano<AggiornamentiFile, &AggiornamentiFile::richiedi_authenticode>("richiedi_authenticode"),
    testo_opzionale<AggiornamentiFile, &AggiornamentiFile::firmatario>("firmatario"),
    testo_opzionale<AggiornamentiFile, &AggiornamentiFile::url>("url"),
};
const std::array<Chiave<LaboratorioFile>, 1> CHIAVI_LABORATORIO = {
    testo_opzionale<LaboratorioFile, &LaboratorioFile::fallisci_avvio_versione>("fallisci_avvio_versione"),
};

}  // namespace

// A syntax error is reported with its line and column. At the top level, only mode and the listed
// tables are read, while any other key is skipped. Inside those tables, any extra key fails the
// whole file.
Risultato<FilePolicy> FilePolicy::da_testo(std::string_view testo) {
    toml::table radice;
    try {
        // The reader skips a leading byte-order mark itself.
        radice = toml::parse(testo);
    } catch (const toml::parse_error& e) {
        return fallisce(fmt::format("riga {}, colonna {}: {}", e.source().begin.line, e.source().begin.column,
                                    e.description()));
    }
    FilePolicy f;
    for (auto&& [chiave, valore] : radice) {
        const std::string_view nome = chiave.str();
        // A default-constructed Risultato<void> is a success, so a top-level key that matches no
        // branch leaves no error behind.
        Risultato<void> esito;
        if (nome == "mode") {
            auto v = leggi_testo("mode", valore);
            if (v) f.mode = std::move(*v);
            else esito = std::unexpected(v.error());
        } else if (nome == "rights") {
            esito = in_campo<DirittiFile>(f.rights, nome, "DirittiFile", valore, CHIAVI_DIRITTI);
        } else if (nome == "signaling") {
            esito = in_campo<SignalingFile>(f.signaling, nome, "SignalingFile", valore, CHIAVI_SIGNALING);
        } else if (nome == "log") {
            esito = in_campo<LogFile>(f.log, nome, "LogFile", valore, CHIAVI_LOG);
        } else if (nome == "encoder") {
            esito = in_campo<EncoderFile>(f.encoder, nome, "EncoderFile", valore, CHIAVI_ENCODER);
        } else if (nome == "cloud") {
            esito = in_campo<CloudFile>(f.cloud, nome, "CloudFile", valore, CHIAVI_CLOUD);
        } else if (nome == "aggiornamenti") {
            esito = in_campo<AggiornamentiFile>(f.aggiornamenti, nome, "AggiornamentiFile", valore, CHIAVI_AGGIORNAMENTI);
        } else if (nome == "laboratorio") {
            esito = in_campo<LaboratorioFile>(f.laboratorio, nome, "LaboratorioFile", valore, CHIAVI_LABORATORIO);
        }
        // Anything else belongs to another program ([app]) or to nobody: it passes untouched.
        if (!esito) return std::unexpected(esito.error());
    }
    return f;
}

// ---- Checking ----------------------------------------------------------------------------

namespace {

// Trimmed of White_Space; an empty result counts as absent.
std::optional<std::string> ripulito(const std::optional<std::string>& v) {
    // Absent, empty or whitespace-only values all come back as nullopt, so the later checks skip
    // them as if the key were not there.
    if (!v) return std::nullopt;
    const std::string_view t = comune::utf8::taglia_spazi(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool indirizzo_http(std::string_view v) { return v.starts_with("https://") || v.starts_with("http://"); }

std::string senza_barre_finali(std::string v) {
    while (v.ends_with('/')) v.pop_back();
    return v;
}

// A CN is one line: no C0 or C1 control character.
bool ha_controlli(std::string_view v) {
    std::size_t pos = 0;
    while (pos < v.size()) {
        const char32_t c = comune::utf8::prossimo(v, pos);
        // Below 0x20 covers tab and newline. 0x7F to 0x9F covers DEL and the C1 range.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

// Requires exactly three non-empty, digit-only parts. "1.2.3" passes. "1.2" has too few parts,
// "1..3" has an empty part and "1.2.3-rc" has a non-digit. Leading zeros such as "01.2.3" pass.
bool versione_xyz(std::string_view v) {
    int parti = 0;
    std::size_t inizio = 0;
    while (true) {
        const std::size_t punto = v.find('.', inizio);
        const std::string_view parte = v.substr(inizio, punto == std::string_view::npos ? v.npos : punto - inizio);
        if (parte.empty()) return false;
        for (const char c : parte)
            if (c < '0' || c > '9') return false;
        ++parti;
        if (punto == std::string_view::npos) break;
        inizio = punto + 1;
    }
    return parti == 3;
}

constexpr std::size_t MASSIMO_FIRMATARIO = 256;

// Checks run in a fixed order and the first failure is returned, so a file with several faults
// reports only the earliest one. The mode is the only required field.
Risultato<Policy> valida(const FilePolicy& f) {
    Policy p;
    if (!f.mode) return fallisce("policy.toml: manca il campo `mode`, che vale `unattended`, `approval` oppure `consent`");
    const auto modo = modo_da_testo(*f.mode);
    if (!modo)
        return fallisce(fmt::format(
            "policy.toml: il campo `mode` vale \"{}\", che non è né `unattended`, né `approval`, né `consent`", *f.mode));
    p.modo = *modo;

    // A zero port is refused because it would mean a different port on every start.
    if (f.signaling.porta == 0)
        return fallisce(
            "policy.toml: il campo `signaling.porta` vale 0, che vorrebbe dire una porta a caso a ogni avvio: il viewer "
            "non saprebbe dove collegarsi");
    p.porta_signaling = f.signaling.porta;

    if (f.encoder.force) {
        if (*f.encoder.force == "software") p.encoder_forzato = ForzaEncoder::Software;
        else if (*f.encoder.force == "mf") p.encoder_forzato = ForzaEncoder::Mf;
        else
            return fallisce(fmt::format(
                "policy.toml: il campo `encoder.force` vale \"{}\", e i valori possibili sono `software` e `mf`. "
                "L'encoder hardware non si forza: lo sceglie la sonda, che sa quale la macchina ha davvero",
                *f.encoder.force));
    }

    // The api address is stored trimmed. Unlike signal and url, its trailing slashes are kept.
    if (const auto api = ripulito(f.cloud.api)) {
        if (!indirizzo_http(*api))
            return fallisce(fmt::format(
                "policy.toml: il campo `cloud.api` vale \"{}\", che non è un indirizzo http o https. È l'api a cui "
                "questo PC chiede di arruolarsi",
                *api));
        p.cloud_api = *api;
    }

    if (const auto signal = ripulito(f.cloud.signal)) {
        // The signal address is checked by indirizzo_del_signal, and its error text goes into the
        // message. The stored value has its trailing slashes removed.
        const auto controllo = cloud_link::collegamento::indirizzo_del_signal(*signal);
        if (!controllo)
            return fallisce(fmt::format("policy.toml: il campo `cloud.signal` vale \"{}\", che non è un indirizzo wss://: {}",
                                        *signal, controllo.error().testo()));
        p.cloud_signal = senza_barre_finali(*signal);
    }

    if (const auto ca = ripulito(f.cloud.ca_file)) {
        std::error_code ec;
        // The file must exist as a regular file when the policy is read. Passing ec avoids
        // exceptions, so an inaccessible path is refused the same way as a missing one. A relative
        // path resolves against the current directory.
        if (!fs::is_regular_file(fs::path(*ca), ec))
            return fallisce(fmt::format("policy.toml: il campo `cloud.ca_file` indica {}, che non esiste o non è un file", *ca));
        p.ca_file = fs::path(*ca);
    }

    if (const auto canale = ripulito(f.aggiornamenti.canale)) {
        if (*canale == "stabile") p.canale = Canale::Stabile;
        else if (*canale == "beta") p.canale = Canale::Beta;
        else
            return fallisce(fmt::format(
                "policy.toml: il campo `aggiornamenti.canale` vale \"{}\", che non è né `stabile` né `beta`", *canale));
    }

    // Defaults to 6 when absent. Both 0 and 169 are refused.
    const std::uint32_t ore = f.aggiornamenti.intervallo_ore.value_or(6);
    if (ore < 1 || ore > 168)
        return fallisce(fmt::format(
            "policy.toml: il campo `aggiornamenti.intervallo_ore` vale {}, e deve stare fra 1 e 168 (una settimana)", ore));
    p.intervallo_ore = ore;

    if (const auto url = ripulito(f.aggiornamenti.url)) {
        if (!indirizzo_http(*url))
            return fallisce(fmt::format(
                "policy.toml: il campo `aggiornamenti.url` vale \"{}\", che non è un indirizzo http o https", *url));
        p.url = senza_barre_finali(*url);
    }

    if (const auto firmatario = ripulito(f.aggiornamenti.firmatario)) {
        // Length is counted in Unicode scalars, not bytes, so 256 accented letters pass even
        // though they take more than 256 bytes.
        const std::size_t caratteri = comune::utf8::lunghezza_scalari(*firmatario);
        if (caratteri > MASSIMO_FIRMATARIO)
            return fallisce(fmt::format(
                "policy.toml: il campo `aggiornamenti.firmatario` è lungo {} caratteri, e un CN non passa i {}", caratteri,
                MASSIMO_FIRMATARIO));
        if (ha_controlli(*firmatario))
            return fallisce(
                "policy.toml: il campo `aggiornamenti.firmatario` contiene un a capo o un carattere di controllo, e un CN "
                "è una riga sola");
        p.firmatario = *firmatario;
    }

    if (const auto versione = ripulito(f.laboratorio.fallisci_avvio_versione)) {
        if (!versione_xyz(*versione))
            return fallisce(fmt::format(
                "policy.toml: il campo `laboratorio.fallisci_avvio_versione` vale \"{}\", che non è una versione x.y.z",
                *versione));
        p.fallisci_avvio_versione = *versione;
    }

    // files defaults to true when absent. The other rights are copied as the file gives them.
    p.diritti = Diritti{f.rights.control, f.rights.view, f.rights.clipboard, f.rights.files.value_or(true)};
    p.livello_log = f.log.livello;
    p.diagnostica = f.log.diagnostica;
    // Updates default to enabled, and Authenticode checks default to not required.
    p.abilitati = f.aggiornamenti.abilitati.value_or(true);
    p.richiedi_authenticode = f.aggiornamenti.richiedi_authenticode.value_or(false);
    return p;
}

}  // namespace

// A policy is a few kilobytes of text: a larger file is refused before it is read.
constexpr std::size_t LIMITE_POLICY = 1024 * 1024;

// Files larger than LIMITE_POLICY are refused by the read itself.
Risultato<std::string> leggi_byte(const fs::path& percorso) { return piattaforma::file::leggi(percorso, LIMITE_POLICY); }

Risultato<Policy> leggi_policy(const fs::path& percorso) {
    auto testo = leggi_byte(percorso);
    // A successful read with invalid UTF-8 is turned into an error here, so both failures share
    // the path context added on the next line.
    if (testo && !comune::utf8::valido(*testo)) testo = fallisce("il contenuto non è UTF-8 valido");
    if (!testo) return std::unexpected(std::move(testo.error()).contesto(fmt::format("leggo {}", percorso.string())));

    // Parse errors are prefixed with "policy.toml malformato". Every failure from parsing or
    // validation then gets the file path as its outer context.
    auto file = con_contesto(FilePolicy::da_testo(*testo), "policy.toml malformato");
    Risultato<Policy> p = file ? valida(*file) : std::unexpected(std::move(file.error()));
    return con_contesto(std::move(p), percorso.string());
}

}  // namespace tolva_agent::policy
