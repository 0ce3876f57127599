/*
 * Supplies the platform pieces the enrolment context relies on. It reads and clears the enrolment
 * token and name under an HKLM key, writes files with a protected access list and re-checks that
 * list, and formats UTC times as RFC 3339. It also builds Preparato objects that own an HTTP
 * client and a token source and bind a context to them. prepara_all_avvio serves the start-up path
 * and takes the token from the registry; prepara_con_token takes a token it is given and uses
 * shorter limits. The registry readers treat a missing key or value as absence, not as an error.
 */
#include <tolva_agent/arruolamento/contesto.hpp>

#include <thread>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/registro_win.hpp>
#include <processi_win/dacl.hpp>

#include <tolva_agent/policy/protezione.hpp>

namespace tolva_agent::arruolamento {

namespace reg = piattaforma::registro;
using comune::fallisce;
using comune::registro::Testo;

namespace {

constexpr std::string_view TARGET = "tolva_agent::arruolamento";

// Errors that carry no OS code are reported as code 1.
int codice_di(const comune::Errore& e) { return e.codice().value_or(1); }

}  // namespace

// ---- Registry ----------------------------------------------------------------------------------

Risultato<std::optional<std::string>> leggi_valore_hklm(std::string_view sottochiave, std::string_view valore) {
    // Every failure except not-found becomes this error, naming the subkey and the Windows code.
    const auto errore = [&](int codice) {
        return fallisce(fmt::format("lettura di {}: errore {} di Windows", sottochiave, codice));
    };
    auto chiave = reg::Chiave::apri(reg::Radice::HKLM, sottochiave, reg::KEY_QUERY_VALUE);
    if (!chiave) {
        // A missing key, like a missing value below, reads as no value rather than as an error.
        if (comune::non_trovato(chiave.error())) return std::optional<std::string>{};
        return errore(codice_di(chiave.error()));
    }
    auto letto = chiave->leggi(valore);
    if (!letto) {
        if (comune::non_trovato(letto.error())) return std::optional<std::string>{};
        return errore(codice_di(letto.error()));
    }
    // Only REG_SZ, as RegGetValueW with RRF_RT_REG_SZ.
    if (letto->tipo != reg::Tipo::Sz) return errore(comune::ERRORE_TIPO_DATI);
    // The data is cut at the first NUL, then cleaned and trimmed, so "  abc \0x" yields "abc", and
    // an all-blank value reads as absent.
    std::string_view testo = std::get<std::string>(letto->dati);
    testo = testo.substr(0, testo.find('\0'));
    const std::string pulito = comune::utf8::ripulito(testo);
    const std::string_view tagliato = comune::utf8::taglia_spazi(pulito);
    if (tagliato.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(tagliato));
}

Risultato<std::optional<TokenArruolamento>> leggi_token_registro() {
    auto token = leggi_valore_hklm(CHIAVE_ARRUOLAMENTO, "Token");
    if (!token) return std::unexpected(std::move(token.error()));
    // Without a token there is nothing to enrol with, whatever Name holds.
    if (!*token) return std::optional<TokenArruolamento>{};

    std::optional<std::string> nome;
    auto letto = leggi_valore_hklm(CHIAVE_ARRUOLAMENTO, "Name");
    // An unreadable Name only produces a warning; enrolment goes on with the token and no name.
    if (!letto) {
        comune::registro::warn(TARGET, "il nome posato dall'MSI non si legge", {{"errore", Testo{letto.error().testo()}}});
    } else if (*letto) {
        // The length is counted in UTF-16 units, the same measure used for LUNGHEZZA_MASSIMA_NOME.
        // An over-long name is dropped whole, not truncated.
        const std::size_t unita = comune::utf8::lunghezza_utf16(**letto);
        if (unita > LUNGHEZZA_MASSIMA_NOME)
            comune::registro::warn(TARGET, "il nome posato dall'MSI e' troppo lungo: questo PC si arruola col suo hostname",
                                   {{"quanto", unita}, {"massimo", LUNGHEZZA_MASSIMA_NOME}});
        else
            nome = std::move(**letto);
    }
    return std::optional<TokenArruolamento>(TokenArruolamento{std::move(**token), std::move(nome)});
}

Risultato<void> dimentica_token_registro() {
    auto chiave = reg::Chiave::apri(reg::Radice::HKLM, CHIAVE_ARRUOLAMENTO, reg::KEY_SET_VALUE);
    if (!chiave) {
        // With no key there is nothing to forget, so this succeeds.
        if (comune::non_trovato(chiave.error())) return {};
        return fallisce(fmt::format("apro {}: errore {} di Windows", CHIAVE_ARRUOLAMENTO, codice_di(chiave.error())));
    }
    std::optional<int> primo;
    // All three values are attempted even after one fails. Absent values are fine, and only the
    // first real error code is reported.
    for (const char* nome : {"Token", "Groups", "Name"}) {
        auto r = chiave->cancella_valore(nome);
        if (!r && !comune::non_trovato(r.error()) && !primo) primo = codice_di(r.error());
    }
    if (primo) return fallisce(fmt::format("cancello i valori di {}: errore {} di Windows", CHIAVE_ARRUOLAMENTO, *primo));
    return {};
}

// ---- Protected writer --------------------------------------------------------------------------

Risultato<void> scrivi_protetto(const std::filesystem::path& percorso, std::string_view contenuto) {
    if (auto r = protezione::scrivi_file_protetto(percorso, contenuto); !r) return r;
    // The access list is re-read after writing. The text it returns is discarded here; only a
    // failure counts.
    auto dacl = processi_win::verifica_dacl_protetta(percorso);
    if (!dacl) return std::unexpected(std::move(dacl.error()));
    return {};
}

std::optional<std::string> verifica_dacl_identita(const std::filesystem::path& percorso) {
    // Returns the re-read access-list text, or empty after a warning when it cannot be read back,
    // so it never fails the caller.
    auto dacl = processi_win::verifica_dacl_protetta(percorso);
    if (dacl) return std::move(*dacl);
    comune::registro::warn(TARGET, "la DACL di identita.json non si rilegge", {{"errore", Testo{dacl.error().testo()}}});
    return std::nullopt;
}

// ---- Time --------------------------------------------------------------------------------------

void dormi(Durata d) { std::this_thread::sleep_for(d); }

std::string rfc3339_di(std::int64_t secondi) {
    // Times before the epoch are clamped to 1970-01-01T00:00:00Z. This also keeps z non-negative,
    // so the plain divisions below round down correctly.
    if (secondi < 0) secondi = 0;
    const std::int64_t giorni = secondi / 86400;
    const std::int64_t nel_giorno = secondi % 86400;
    // Days to a civil date (proleptic Gregorian).
    const std::int64_t z = giorni + 719468;
    // Works in 400-year eras of 146097 days, with years starting in March. For example, secondi
    // 86400 gives giorni 1, z 719469, era 4, ge 135081, ae 369, ga 307, mp 10, giorno 2, mese 1
    // and anno 1970, so the result is 1970-01-02T00:00:00Z.
    const std::int64_t era = z / 146097;
    const std::int64_t ge = z - era * 146097;
    const std::int64_t ae = (ge - ge / 1460 + ge / 36524 - ge / 146096) / 365;
    const std::int64_t ga = ge - (365 * ae + ae / 4 - ae / 100);
    const std::int64_t mp = (5 * ga + 2) / 153;
    const std::int64_t giorno = ga - (153 * mp + 2) / 5 + 1;
    const std::int64_t mese = mp + (mp < 10 ? 3 : -9);
    const std::int64_t anno = ae + era * 400 + (mese <= 2);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", anno, mese, giorno, nel_giorno / 3600, nel_giorno % 3600 / 60,
                       nel_giorno % 60);
}

// Uses whole seconds of the system clock; the sub-second part is dropped.
std::string adesso_rfc3339() {
    return rfc3339_di(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// ---- Contexts ----------------------------------------------------------------------------------

Preparato::Preparato(std::shared_ptr<cloud_link::http::ClientHttp> c, std::unique_ptr<FonteToken> f, Durata massima,
                     std::uint32_t tentativi)
    : client(std::move(c)),
      fonte(std::move(f)),
      contesto{std::chrono::seconds(1), massima, tentativi, *fonte, *client, scrittore,
               identita_win::NOME_CHIAVE_DISPOSITIVO, identita_win::CUSTODI, dormiente} {}

// The start-up context gets 60 s as massima and the uint32 maximum as tentativi. The Preparato
// constructor dereferences fonte and client, which are non-null here because make_unique succeeded
// and client_richieste returned a value.
Risultato<std::unique_ptr<Preparato>> prepara_all_avvio() {
    auto client = cloud_link::http::client_richieste();
    if (!client) return std::unexpected(std::move(client.error()));
    return std::make_unique<Preparato>(std::move(*client), std::make_unique<TokenDalRegistro>(), std::chrono::seconds(60),
                                       4'294'967'295u);
}

Risultato<std::unique_ptr<Preparato>> prepara_con_token(TokenArruolamento token) {
    auto client = cloud_link::http::client_richieste();
    if (!client) return std::unexpected(std::move(client.error()));
    // Used when a token is supplied directly: the token source is fixed, with 4 s as massima and 3
    // tentativi.
    return std::make_unique<Preparato>(std::move(*client), std::make_unique<TokenDato>(std::move(token)),
                                       std::chrono::seconds(4), 3u);
}

}  // namespace tolva_agent::arruolamento
