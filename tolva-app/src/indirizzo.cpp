/*
 * Parses web addresses into an origin made of scheme, lowercased host and port, and prints origins
 * back. Also reads the TOML policy's `[app] url` to choose the address the application loads.
 * indirizzo_da_lettura runs the read result through UTF-8 validation, leggi_file_policy and
 * leggi_indirizzo. It answers with one of three outcomes: the policy's address, the default when
 * nothing is set, or the default with the reason the setting was refused. Plain http is accepted
 * only for the three loopback hosts.
 */
#include <tolva_darevuv/indirizzo.hpp>

#include <charconv>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <comune/errore_os.hpp>
#include <comune/utf8.hpp>

namespace tolva_darevuv::main {

namespace {

// Only called with a scheme already checked to be http or https.
std::uint16_t porta_di_difetto(std::string_view schema) { return schema == "https" ? 443 : 80; }

constexpr std::string_view MOTIVO_IN_CHIARO =
    "in chiaro si carica solo da questa macchina (localhost, 127.0.0.1, [::1]): su un'origine http di rete "
    "il ponte `window.tolva`, cioe' il permesso di collegare questo computer, lo avrebbe chiunque stia in mezzo";

// Shared wording for every refused `[app] url`, quoting the value and appending the reason.
std::string valore_rifiutato(std::string_view valore, std::string_view motivo) {
    return fmt::format("`[app] url` vale \"{}\", che non va bene: {}", valore, motivo);
}

}  // namespace

// Accepts one optional leading '+' followed by digits only, so spaces or signs inside are refused
// before from_chars sees them. from_chars into a 16-bit value reports out of range above 65535.
// For example, "+8080" gives 8080, "65536" and "" are refused, and "0" gets its own message.
std::expected<std::uint16_t, std::string> leggi_porta(std::string_view testo) {
    std::string_view cifre = testo;
    if (!cifre.empty() && cifre.front() == '+') cifre.remove_prefix(1);
    const auto non_porta = [&] { return std::unexpected(fmt::format("\"{}\" non e' una porta", testo)); };
    if (cifre.empty()) return non_porta();
    for (char c : cifre)
        if (c < '0' || c > '9') return non_porta();
    std::uint16_t porta = 0;
    const auto [fine, ec] = std::from_chars(cifre.data(), cifre.data() + cifre.size(), porta);
    if (ec != std::errc{} || fine != cifre.data() + cifre.size()) return non_porta();
    if (porta == 0) return std::unexpected(std::string("la porta e' 0"));
    return porta;
}

std::expected<Origine, std::string> leggi_indirizzo(std::string_view testo) {
    testo = comune::utf8::taglia_spazi(testo);
    const auto separatore = testo.find("://");
    if (separatore == std::string_view::npos)
        return std::unexpected(std::string("manca `://`: non e' un indirizzo http o https"));
    Origine o;
    o.schema = comune::utf8::minuscole_ascii(testo.substr(0, separatore));
    if (o.schema != "http" && o.schema != "https")
        return std::unexpected(fmt::format("lo schema e' `{}` e non http o https", o.schema));

    std::string_view autorita = testo.substr(separatore + 3);
    autorita = autorita.substr(0, autorita.find_first_of("/?#"));
    const auto manca_host = [] { return std::unexpected(std::string("manca l'host")); };
    if (autorita.empty()) return manca_host();
    if (const auto chiocciola = autorita.rfind('@'); chiocciola != std::string_view::npos)
        autorita.remove_prefix(chiocciola + 1);

    // Bracketed IPv6 hosts keep their brackets and are lowercased inside, so [::1] matches the
    // loopback check exactly. "[]" counts as no host.
    if (autorita.starts_with('[')) {
        const auto chiusa = autorita.find(']');
        if (chiusa == std::string_view::npos)
            return std::unexpected(std::string("un host fra parentesi quadre deve chiuderle"));
        if (chiusa == 1) return manca_host();
        o.host = "[" + comune::utf8::minuscole_ascii(autorita.substr(1, chiusa - 1)) + "]";
        std::string_view dopo = autorita.substr(chiusa + 1);
        if (dopo.empty()) {
            o.porta = porta_di_difetto(o.schema);
        } else {
            if (dopo.front() == ':') dopo.remove_prefix(1);
            auto porta = leggi_porta(dopo);
            if (!porta) return std::unexpected(porta.error());
            o.porta = *porta;
        }
        return o;
    }

    // The last colon splits host from port. So "host:" reaches leggi_porta with an empty port and
    // is refused, and ":80" has no host.
    const auto due_punti = autorita.rfind(':');
    if (due_punti == std::string_view::npos) {
        if (autorita.empty()) return manca_host();
        o.host = comune::utf8::minuscole_ascii(autorita);
        o.porta = porta_di_difetto(o.schema);
        return o;
    }
    if (due_punti == 0) return manca_host();
    o.host = comune::utf8::minuscole_ascii(autorita.substr(0, due_punti));
    auto porta = leggi_porta(autorita.substr(due_punti + 1));
    if (!porta) return std::unexpected(porta.error());
    o.porta = *porta;
    return o;
}

// Text that does not parse is never the same origin; otherwise scheme, host and port are compared
// by Origine's equality.
bool stessa_origine(const Origine& origine, std::string_view testo) {
    const auto altra = leggi_indirizzo(testo);
    return altra && *altra == origine;
}

std::string testo_origine(const Origine& o) {
    if (o.porta == porta_di_difetto(o.schema)) return fmt::format("{}://{}", o.schema, o.host);
    return fmt::format("{}://{}:{}", o.schema, o.host, o.porta);
}

// A document with no `app` entry is a valid, empty policy. Parse errors carry the line and column
// where toml++ stopped.
std::expected<FilePolicy, std::string> leggi_file_policy(std::string_view testo) {
    toml::table documento;
    try {
        documento = toml::parse(testo);
    } catch (const toml::parse_error& e) {
        const auto& inizio = e.source().begin;
        return std::unexpected(fmt::format("riga {}, colonna {}: {}", inizio.line, inizio.column, e.description()));
    }
    FilePolicy file;
    const toml::node* app = documento.get("app");
    if (!app) return file;
    const toml::table* tabella = app->as_table();
    if (!tabella) return std::unexpected(std::string("`app` dovrebbe essere una tabella"));
    AppFile letta;
    // Only `url` is allowed inside [app], and it must be a string. An empty [app] table still sets
    // file.app, with url left unset.
    for (const auto& [chiave, valore] : *tabella) {
        if (chiave.str() != "url")
            return std::unexpected(fmt::format("chiave `{}` sconosciuta in `[app]`: si aspetta solo `url`", chiave.str()));
        const auto* url = valore.as_string();
        if (!url) return std::unexpected(std::string("`[app] url` dovrebbe essere un testo"));
        letta.url = url->get();
    }
    file.app = std::move(letta);
    return file;
}

// Decision order: a file that is not found gives Difetto. Any other read error, invalid UTF-8, bad
// TOML, an unparseable address, or plain http to a non-loopback host gives Rifiutato with the
// reason. An absent or blank url gives Difetto. Every outcome carries an address, and it is the
// default in all but DallaPolicy.
EsitoIndirizzo indirizzo_da_lettura(const std::filesystem::path& percorso_policy, const comune::Risultato<std::string>& lettura) {
    const std::string difetto(INDIRIZZO_DI_DIFETTO);
    if (!lettura) {
        if (comune::non_trovato(lettura.error())) return Difetto{difetto};
        return Rifiutato{difetto, fmt::format("{} non si legge ({})", percorso_policy.string(), lettura.error().testo())};
    }
    if (!comune::utf8::valido(*lettura))
        return Rifiutato{difetto, fmt::format("{} non si legge (il contenuto non e' UTF-8 valido)", percorso_policy.string())};

    auto file = leggi_file_policy(*lettura);
    if (!file) return Rifiutato{difetto, fmt::format("policy.toml non si legge ({})", file.error())};
    if (!file->app || !file->app->url) return Difetto{difetto};
    const std::string_view valore = comune::utf8::taglia_spazi(*file->app->url);
    if (valore.empty()) return Difetto{difetto};

    auto origine = leggi_indirizzo(valore);
    if (!origine)
        return Rifiutato{difetto, valore_rifiutato(valore, fmt::format("non e' un indirizzo che si sappia leggere ({})",
                                                                       origine.error()))};
    if (origine->schema == "http" && origine->host != "localhost" && origine->host != "127.0.0.1" &&
        origine->host != "[::1]")
        return Rifiutato{difetto, valore_rifiutato(valore, MOTIVO_IN_CHIARO)};

    std::string_view senza_barre = valore;
    while (senza_barre.ends_with('/')) senza_barre.remove_suffix(1);
    return DallaPolicy{std::string(senza_barre)};
}

// Every outcome type has an indirizzo field. The returned reference points into esito, which must
// outlive it.
const std::string& indirizzo_di(const EsitoIndirizzo& esito) {
    return std::visit([](const auto& e) -> const std::string& { return e.indirizzo; }, esito);
}

}  // namespace tolva_darevuv::main
