/*
 * Writes log batches to disk text and reads them back, and builds the JSON body of a log request
 * for the backend. testo_lotto writes a batch by hand as {"process":…,"entries":[…]}, with each
 * line's keys in a fixed order. leggi_lotto parses that text with the strict JSON reader and
 * checks every key and type, naming a bad entry by its index. voci_per_backend and corpo_logs turn
 * a span of lines into the request body, changing milliseconds into ISO timestamps and adding the
 * device identity from the configuration.
 */
#include <agent_telemetria/righe.hpp>

#include <fmt/format.h>

#include <comune/json_rigoroso.hpp>
#include <comune/tempo.hpp>

namespace agent_telemetria {

using comune::fallisce;

std::uint64_t layer::ora_ms() { return comune::ora_ms(); }

namespace righe {

std::string ts_iso(std::uint64_t ms) { return comune::ts_iso(ms); }

namespace {

// Indent -1 gives the single-line form, and error_handler_t::replace puts a replacement character
// in place of bytes that are not UTF-8 instead of throwing, so one bad byte in a message cannot
// stop a batch from being written.
std::string compatto(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The keys are always ts_ms, level, target, msg and fields, in that order. ts_ms is written as a
// plain integer, and each of the other values goes through compatto so strings get JSON escaping.
void accoda_riga(std::string& out, const Riga& r) {
    out += "{\"ts_ms\":";
    out += fmt::format("{}", r.ts_ms);
    out += ",\"level\":";
    out += compatto(r.level);
    out += ",\"target\":";
    out += compatto(r.target);
    out += ",\"msg\":";
    out += compatto(r.msg);
    out += ",\"fields\":";
    out += compatto(r.fields);
    out += '}';
}

// A missing key and a key of another type give different errors, both prefixed with dove. An empty
// string is accepted.
comune::Risultato<std::string> testo_richiesto(const Json& o, const char* chiave, std::string_view dove) {
    const auto it = o.find(chiave);
    if (it == o.end()) return fallisce(fmt::format("{}: manca la chiave {}", dove, chiave));
    if (!it->is_string()) return fallisce(fmt::format("{}: {} non è una stringa", dove, chiave));
    return it->get<std::string>();
}

}  // namespace

// Example: process "svc" with two lines gives {"process":"svc","entries":[{…},{…}]}, and with no
// lines it gives "entries":[]. The primo flag keeps a comma from coming before the first entry.
std::string testo_lotto(std::string_view process, std::span<const Riga> righe) {
    std::string out = "{\"process\":";
    out += compatto(Json(std::string(process)));
    out += ",\"entries\":[";
    bool primo = true;
    for (const auto& r : righe) {
        if (!primo) out += ',';
        primo = false;
        accoda_riga(out, r);
    }
    out += "]}";
    return out;
}

std::string testo_lotto(const LottoSuDisco& lotto) { return testo_lotto(lotto.process, lotto.entries); }

// The first problem ends the parse, and no partial batch is returned. Keys other than the ones
// checked are ignored, at the root and in each entry.
comune::Risultato<LottoSuDisco> leggi_lotto(std::string_view testo) {
    auto radice = comune::json::leggi_rigoroso(testo);
    if (!radice) return std::unexpected(std::move(radice.error()));
    if (!radice->is_object()) return fallisce("il lotto non è un oggetto JSON");
    LottoSuDisco lotto;
    auto process = testo_richiesto(*radice, "process", "lotto");
    if (!process) return std::unexpected(std::move(process.error()));
    lotto.process = std::move(*process);
    const auto entries = radice->find("entries");
    if (entries == radice->end()) return fallisce("lotto: manca la chiave entries");
    if (!entries->is_array()) return fallisce("lotto: entries non è un array");
    lotto.entries.reserve(entries->size());
    std::size_t i = 0;
    for (auto& e : *entries) {
        // Entries are counted from 0, so the third entry is reported as "riga 2".
        const auto dove = fmt::format("riga {}", i++);
        if (!e.is_object()) return fallisce(fmt::format("{}: non è un oggetto", dove));
        Riga r;
        const auto ts = e.find("ts_ms");
        if (ts == e.end()) return fallisce(fmt::format("{}: manca la chiave ts_ms", dove));
        // come_u64 fails for negative, fractional and non-numeric values, and all of these give
        // the same error.
        const auto ms = comune::json::come_u64(*ts);
        if (!ms) return fallisce(fmt::format("{}: ts_ms non è un intero non negativo", dove));
        r.ts_ms = *ms;
        for (auto [chiave, campo] : {std::pair{"level", &r.level}, {"target", &r.target}, {"msg", &r.msg}}) {
            auto v = testo_richiesto(e, chiave, dove);
            if (!v) return std::unexpected(std::move(v.error()));
            *campo = std::move(*v);
        }
        const auto fields = e.find("fields");
        if (fields == e.end()) return fallisce(fmt::format("{}: manca la chiave fields", dove));
        // fields may be any JSON value, null included. It is moved out of the parsed tree, which
        // is thrown away once the loop ends.
        r.fields = std::move(*fields);
        lotto.entries.push_back(std::move(r));
    }
    return lotto;
}

// Each line's ts_ms becomes an ISO text under "ts". The other four values are copied unchanged.
Json voci_per_backend(std::span<const Riga> righe) {
    Json voci = Json::array();
    for (const auto& r : righe) {
        voci.push_back(Json{{"ts", ts_iso(r.ts_ms)}, {"level", r.level}, {"target", r.target}, {"msg", r.msg},
                            {"fields", r.fields}});
    }
    return voci;
}

Json corpo_logs(std::string_view process, std::span<const Riga> righe, const ConfigTelemetria& config) {
    Json corpo = Json::object();
    corpo["entries"] = voci_per_backend(righe);
    corpo["deviceId"] = config.device_id;
    corpo["agentVersion"] = config.agent_version;
    corpo["process"] = std::string(process);
    // hostname is left out when empty, and cloudDeviceId is left out while no cloud identifier is
    // set.
    if (!config.hostname.empty()) corpo["hostname"] = config.hostname;
    if (auto id = cloud_device_id()) corpo["cloudDeviceId"] = std::move(*id);
    return corpo;
}

}  // namespace righe
}  // namespace agent_telemetria
