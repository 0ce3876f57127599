/*
 * Builds the telemetry settings from the data folder: telemetria.toml, or the build's embedded
 * endpoint and token when that file is absent, plus a persistent device id, the machine name and
 * the mode switch file. leggi_config is the entry point: it reads and checks the file through
 * leggi_file, trims and vets the endpoint with endpoint_ammesso, then calls device_id and
 * solo_problemi. scrivi_file produces text that leggi_file reads back. A process-wide cloud device
 * id is kept apart behind a reader-writer lock, set by imposta_cloud_device_id and read by
 * cloud_device_id.
 */
#include <agent_telemetria/configurazione.hpp>


#include <array>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <toml++/toml.h>

#include <comune/errore_os.hpp>
#include <comune/fatale.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>

#include <agent_telemetria/file_io.hpp>
#include "incorporata.hpp"

namespace agent_telemetria {

namespace fs = std::filesystem;
using comune::Errore;
using comune::fallisce;

namespace {

// telemetria.toml is a handful of settings.
constexpr std::size_t TETTO_CONFIGURAZIONE_LETTA = 1024 * 1024;
// A device id is a 36-character UUID; the rest is room for the spaces an edit may leave.
constexpr std::size_t TETTO_DEVICE_ID = 4096;

// Every read of telemetria.toml goes through this size cap.
Risultato<std::string> leggi_intero(const fs::path& p) {
    return file_io::leggi_tutto(p, TETTO_CONFIGURAZIONE_LETTA);
}

// Function-local statics are built on first use, so any caller finds them ready; this mutex guards
// the optional value below.
std::shared_mutex& mutex_cloud() {
    static std::shared_mutex m;
    return m;
}
std::optional<std::string>& valore_cloud() {
    static std::optional<std::string> v;
    return v;
}

}  // namespace

// The token is never formatted, only a placeholder; {:?} prints the other strings quoted and
// escaped.
std::string descrivi(const ConfigTelemetria& c) {
    return fmt::format(
        "ConfigTelemetria {{ endpoint: {:?}, token: <nascosto>, device_id: {:?}, agent_version: {:?}, outbox: {:?}, "
        "hostname: {:?}, tetto_outbox: {}, configurata: {}, solo_problemi: {} }}",
        c.endpoint, c.device_id, c.agent_version, c.outbox.string(), c.hostname, c.tetto_outbox, c.configurata,
        c.solo_problemi);
}

std::string descrivi(const File& f) { return fmt::format("File {{ endpoint: {:?}, token: <nascosto> }}", f.endpoint); }

std::string_view nome_modo(ModoTelemetria m) { return m == ModoTelemetria::Tutto ? "Tutto" : "SoloProblemi"; }

Risultato<std::string> scrivi_file(const File& f) {
    // toml++ keeps a table's keys sorted: "endpoint" before "token", as the file wants them.
    toml::table t{{"endpoint", f.endpoint}, {"token", f.token}};
    std::ostringstream s;
    s << toml::toml_formatter(t, toml::format_flags::none);
    auto testo = std::move(s).str();
    // A trailing newline is added when the formatter leaves none, so the text always ends with one
    // unless it is empty.
    if (!testo.empty() && testo.back() != '\n') testo += '\n';
    return testo;
}

Risultato<File> leggi_file(std::string_view testo) {
    toml::table t;
    try {
        // toml::parse reports bad syntax by throwing parse_error, which is turned into an error
        // value carrying the parser's description.
        t = toml::parse(testo);
    } catch (const toml::parse_error& e) {
        return fallisce(std::string(e.description()));
    }
    const auto* endpoint = t.get_as<std::string>("endpoint");
    const auto* token = t.get_as<std::string>("token");
    // A missing key and a key of the wrong type get separate messages, endpoint checked before
    // token; keys other than these two are ignored.
    if (!t.contains("endpoint")) return fallisce("manca la chiave endpoint");
    if (!endpoint) return fallisce("endpoint non è una stringa");
    if (!t.contains("token")) return fallisce("manca la chiave token");
    if (!token) return fallisce("token non è una stringa");
    return File{endpoint->get(), token->get()};
}

bool endpoint_ammesso(std::string_view e) {
    if (e.starts_with("https://")) return e.size() > 8;
    if (!e.starts_with("http://")) return false;
    auto resto = e.substr(7);
    resto = resto.substr(0, resto.find_first_of("/?#"));
    if (const auto chiocciola = resto.rfind('@'); chiocciola != std::string_view::npos) return false;
    std::string_view host = resto;
    // A bracketed IPv6 literal keeps its brackets so it can compare equal to "[::1]", and its
    // inner colons are not taken for the port.
    if (host.starts_with("[")) {
        const auto chiusa = host.find(']');
        if (chiusa == std::string_view::npos) return false;
        host = host.substr(0, chiusa + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Risultato<ConfigTelemetria> leggi_config(const fs::path& cartella_dati, std::string_view versione_agente) {
    ConfigTelemetria c;
    const auto percorso = cartella_dati / "telemetria.toml";
    auto testo = leggi_intero(percorso);
    if (!testo) {
        // Only a missing file falls back to the embedded values; any other read error is returned
        // with context rather than masked.
        if (!comune::non_trovato(testo.error()))
            return std::unexpected(std::move(testo.error()).contesto(fmt::format("{} c'è ma non si legge", percorso.string())));
        c.endpoint = incorporata::ENDPOINT;
        c.token = incorporata::TOKEN;
        c.configurata = false;
    } else {
        if (!comune::utf8::valido(*testo))
            return std::unexpected(Errore("il file non è UTF-8 valido").contesto(fmt::format("{} c'è ma non si legge", percorso.string())));
        auto f = leggi_file(*testo);
        if (!f) return std::unexpected(std::move(f.error()).contesto("telemetria.toml malformato"));
        c.endpoint = std::move(f->endpoint);
        c.token = std::move(f->token);
        c.configurata = true;
    }
    while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();
    // An empty endpoint read from a file reaches endpoint_ammesso, which rejects it; only the
    // embedded case gets this message.
    if (c.endpoint.empty() && !c.configurata)
        return fallisce("manca telemetria.toml e questa build non ha un endpoint incorporato");
    if (!endpoint_ammesso(c.endpoint))
        return fallisce(fmt::format("l'endpoint {:?} non è https (http solo verso localhost, 127.0.0.1 e [::1]): il token "
                                    "non parte in chiaro",
                                    comune::utf8::taglia_caratteri(c.endpoint, 120, "…")));
    auto id = device_id(cartella_dati);
    if (!id) return std::unexpected(std::move(id.error()));
    c.device_id = std::move(*id);
    c.agent_version = std::string(versione_agente);
    c.outbox = cartella_dati / "telemetria" / "outbox";
    {
        const auto nome = piattaforma::ambiente::nome_computer();
        // A machine name that is not valid UTF-8 becomes an empty string.
        c.hostname = comune::utf8::valido(nome) ? nome : std::string();
    }
    c.solo_problemi = solo_problemi(cartella_dati);
    c.tetto_outbox = TETTO_OUTBOX;
    return c;
}

std::string nuovo_uuid_v4(bool con_trattini) {
    std::array<unsigned char, 16> b{};
    // A failing RAND_bytes is fatal; there is no fallback source of randomness.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) comune::errore_fatale("il generatore casuale non risponde");
    // Byte 6 gets version 4 in its high nibble and byte 8 the variant bits 10; dashes before bytes
    // 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (con_trattini && (i == 4 || i == 6 || i == 8 || i == 10)) s += '-';
        s += fmt::format("{:02x}", b[i]);
    }
    return s;
}

Risultato<std::string> device_id(const fs::path& cartella_dati) {
    const auto percorso = cartella_dati / "device-id";
    auto testo = file_io::leggi_tutto(percorso, TETTO_DEVICE_ID);
    // The stored id is trimmed of surrounding whitespace; content that is not valid UTF-8 falls
    // through to a new id, as a blank file does.
    if (testo && comune::utf8::valido(*testo)) {
        const auto id = comune::utf8::taglia_spazi(*testo);
        if (!id.empty()) return std::string(id);
    }
    // Only a missing or blank identifier is made anew: one that is there but cannot be read is
    // not written over.
    if (!testo && !comune::non_trovato(testo.error()))
        return std::unexpected(std::move(testo.error()).contesto(fmt::format("leggo {}", percorso.string())));
    auto id = nuovo_uuid_v4();
    // The data folder is created before the id file is written.
    if (auto c = piattaforma::file::crea_cartelle(cartella_dati, 0755); !c) return std::unexpected(std::move(c.error()));
    if (auto w = file_io::scrivi_tutto(percorso, id); !w)
        return std::unexpected(std::move(w.error()).contesto("scrivo device-id"));
    return id;
}

bool solo_problemi(const fs::path& cartella_dati) {
    // Problems-only is the default: only a regular file named telemetria-tutto (links followed)
    // turns it off; a folder of that name does not.
    return piattaforma::file::guarda_seguendo(cartella_dati / "telemetria-tutto").tipo != piattaforma::file::Tipo::File;
}

void imposta_cloud_device_id(std::optional<std::string> valore) {
    // Writers take the lock exclusively; readers share it.
    std::unique_lock lock(mutex_cloud());
    valore_cloud() = std::move(valore);
}

std::optional<std::string> cloud_device_id() {
    std::shared_lock lock(mutex_cloud());
    // The optional is returned by value, copied while the shared lock is held.
    return valore_cloud();
}

}  // namespace agent_telemetria
