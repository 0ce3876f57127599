/*
 * Reads, writes and loads identita.json. Reading is a size-limited file read, then checks on the
 * raw text (BOM, size, NUL bytes). A SAX parse then builds the tree and notes repeated keys, and
 * da_json applies the field rules. Writing renders the record in a fixed order, writes it to a
 * temporary file through a ScrittoreProtetto, renames it into place and returns the access list
 * read back. Blocco pairs a process-wide mutex with a file lock so writers take turns.
 * carica_identita reads the file, checks deviceId and the provider, then opens the existing key
 * without creating one.
 */
#include <identita_win/identita.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/file.hpp>

namespace identita_win {

namespace fs = std::filesystem;
using comune::fallisce;
using nlohmann::json;

// Any value other than Manomessa gives "ChiaveNonApribile".
std::string_view nome_tipo(ErroreIdentita::Tipo t) {
    return t == ErroreIdentita::Tipo::Manomessa ? "Manomessa" : "ChiaveNonApribile";
}

namespace identita {

namespace {

constexpr std::string_view NOME_FILE = "identita.json";
// Far above any identity the cloud sends; the key set inside it is a few levels deep.
constexpr std::size_t BYTE_MASSIMI = 1024 * 1024;
// Counts open objects and arrays together; opening a 65th nested container stops the parse.
constexpr std::size_t PROFONDITA_MASSIMA = 64;

// Builds the tree like nlohmann's DOM parser (a repeated key keeps its last value) and notes
// every repeated key with the keys of the objects around it, so the caller decides where a
// repetition refuses the text.
class Lettore : public nlohmann::json_sax<json> {
public:
    // The reader writes into radice through a reference, so radice must outlive it.
    explicit Lettore(json& radice) : radice_(radice) {}

    // Example: {"chiave":{"nome":"a","nome":"b"}} is noted as percorso ["chiave"] with chiave
    // "nome".
    struct Ripetizione {
        std::vector<std::string> percorso;  // keys of the enclosing objects, outer first
        std::string chiave;
    };
    std::vector<Ripetizione> ripetizioni;
    // Set only by parse_error. It stays empty when the depth limit stopped the parse, and the
    // caller then reports no position.
    std::optional<std::size_t> posizione_errore;
    std::string errore;

    // Each scalar is placed by metti: as the root, appended to the open array, or stored under the
    // last key in the open object.
    bool null() override { return metti(nullptr); }
    bool boolean(bool v) override { return metti(v); }
    bool number_integer(number_integer_t v) override { return metti(v); }
    bool number_unsigned(number_unsigned_t v) override { return metti(v); }
    bool number_float(number_float_t v, const string_t&) override { return metti(v); }
    bool string(string_t& v) override { return metti(v); }
    bool binary(binary_t& v) override { return metti(json::binary(v)); }
    // The check runs before the push, so a refused container leaves the stack as it was. The new
    // level remembers the current key as its name and starts with no keys seen.
    bool start_object(std::size_t) override {
        if (troppo_profondo()) return false;
        pila_.push_back({contenitore(json::object()), chiave_, {}});
        return true;
    }
    // A failed insert into the open object's key set means the key is repeated. The path skips the
    // root level, whose name is the empty starting key.
    bool key(string_t& k) override {
        if (!pila_.back().chiavi.insert(k).second) {
            std::vector<std::string> percorso;
            for (std::size_t i = 1; i < pila_.size(); ++i) percorso.push_back(pila_[i].nome);
            ripetizioni.push_back({std::move(percorso), k});
        }
        // Remembered so that the next value or container lands under this key.
        chiave_ = k;
        return true;
    }
    bool end_object() override {
        pila_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (troppo_profondo()) return false;
        pila_.push_back({contenitore(json::array()), chiave_, {}});
        return true;
    }
    bool end_array() override {
        pila_.pop_back();
        return true;
    }
    // Returning false stops the parse; only the position and a shortened, repaired message are
    // kept.
    bool parse_error(std::size_t posizione, const std::string&, const nlohmann::detail::exception& ex) override {
        posizione_errore = posizione;
        // The parser quotes the last token read, which can be long.
        errore = comune::utf8::taglia_caratteri(comune::utf8::ripulito(ex.what()), 120, "…");
        return false;
    }

private:
    // On refusal it writes the message but no position, which is how leggi_testo tells this case
    // apart.
    bool troppo_profondo() {
        if (pila_.size() < PROFONDITA_MASSIMA) return false;
        errore = fmt::format("JSON annidato oltre {} livelli", PROFONDITA_MASSIMA);
        return true;
    }
    struct Livello {
        json* valore;
        std::string nome;  // the key under which this container sits
        std::set<std::string> chiavi;
    };
    // With an empty stack the value becomes the root. In an object, assigning under chiave_
    // overwrites an earlier value, so a repeated key keeps its last value. The returned pointer is
    // pushed only for containers, and only the innermost one ever receives values.
    json* contenitore(json v) {
        if (pila_.empty()) {
            radice_ = std::move(v);
            return &radice_;
        }
        json& alto = *pila_.back().valore;
        if (alto.is_array()) {
            alto.push_back(std::move(v));
            return &alto.back();
        }
        return &(alto[chiave_] = std::move(v));
    }
    bool metti(json v) {
        contenitore(std::move(v));
        return true;
    }
    json& radice_;
    std::vector<Livello> pila_;
    std::string chiave_;
};

// "riga R, colonna C" of a byte offset (1-based, columns in bytes).
std::string riga_colonna(std::string_view testo, std::size_t posizione) {
    // Takes a 1-based byte position and counts the bytes before it. Example: text "a\nbc" at
    // position 4 gives "riga 2, colonna 2", which is the 'c'.
    std::size_t riga = 1, colonna = 1;
    for (std::size_t i = 0; i + 1 < posizione && i < testo.size(); ++i) {
        if (testo[i] == '\n') {
            ++riga;
            colonna = 1;
        } else {
            ++colonna;
        }
    }
    return fmt::format("riga {}, colonna {}", riga, colonna);
}

// Tells a missing field apart from one of the wrong type, and names the type it found.
Risultato<std::string> testo_di(const json& oggetto, const char* chiave) {
    auto it = oggetto.find(chiave);
    if (it == oggetto.end()) return fallisce(fmt::format("manca il campo `{}`", chiave));
    if (!it->is_string()) return fallisce(fmt::format("il campo `{}` deve essere un testo, non {}", chiave, it->type_name()));
    return it->get<std::string>();
}

// The record from parsed text, by the file's rules.
Risultato<Identita> da_json(const json& radice, const std::vector<Lettore::Ripetizione>& ripetizioni) {
    // A repetition is refused only at the top level and for provider or nome directly under
    // chiave. Elsewhere, inside jwksCloud for instance, it is accepted with the last value.
    for (const auto& r : ripetizioni) {
        if (r.percorso.empty()) return fallisce(fmt::format("il campo `{}` compare due volte", r.chiave));
        if (r.percorso.size() == 1 && r.percorso[0] == "chiave" && (r.chiave == "provider" || r.chiave == "nome"))
            return fallisce(fmt::format("il campo `chiave.{}` compare due volte", r.chiave));
    }
    if (!radice.is_object()) return fallisce(fmt::format("serve un oggetto JSON, non {}", radice.type_name()));
    // Only top-level names are checked against this list; nested objects may carry any keys.
    static const std::set<std::string> noti = {"deviceId", "keyBacking", "arruolatoIl", "tenantId", "attestation",
                                               "chiave", "jwksCloud", "di_chi", "studio"};
    for (const auto& [k, v] : radice.items())
        if (!noti.contains(k)) return fallisce(fmt::format("campo sconosciuto `{}`", k));

    Identita id;
    // Reads one required text field into the record, or passes its error on.
    auto metti = [&](std::string& campo, const char* chiave) -> Risultato<void> {
        auto t = testo_di(radice, chiave);
        if (!t) return std::unexpected(std::move(t.error()));
        campo = std::move(*t);
        return {};
    };
    if (auto r = metti(id.deviceId, "deviceId"); !r) return std::unexpected(r.error());
    if (auto r = metti(id.tenantId, "tenantId"); !r) return std::unexpected(r.error());
    if (auto r = metti(id.attestation, "attestation"); !r) return std::unexpected(r.error());
    std::string custodia;
    // keyBacking must be a text that custodia_da_testo accepts, for example "tpm"; other spellings
    // fail with the field named.
    if (auto r = metti(custodia, "keyBacking"); !r) return std::unexpected(r.error());
    auto c = custodia_da_testo(custodia);
    if (!c) return std::unexpected(std::move(c.error().contesto("campo `keyBacking`")));
    id.keyBacking = *c;

    auto chiave = radice.find("chiave");
    if (chiave == radice.end()) return fallisce("manca il campo `chiave`");
    if (!chiave->is_object()) return fallisce(fmt::format("il campo `chiave` deve essere un oggetto, non {}", chiave->type_name()));
    auto provider = testo_di(*chiave, "provider");
    if (!provider) return std::unexpected(std::move(provider.error().contesto("campo `chiave`")));
    auto nome = testo_di(*chiave, "nome");
    if (!nome) return std::unexpected(std::move(nome.error().contesto("campo `chiave`")));
    id.chiave = {std::move(*provider), std::move(*nome)};

    auto jwks = radice.find("jwksCloud");
    if (jwks == radice.end()) return fallisce("manca il campo `jwksCloud`");
    // Any JSON value is taken, null included.
    id.jwksCloud = *jwks;
    if (auto r = metti(id.arruolatoIl, "arruolatoIl"); !r) return std::unexpected(r.error());

    // Absent means the default Proprio; "proprio" is also accepted when written explicitly.
    if (radice.contains("di_chi")) {
        std::string chi;
        if (auto r = metti(chi, "di_chi"); !r) return std::unexpected(r.error());
        if (chi == "proprio") id.di_chi = DiChi::Proprio;
        else if (chi == "cliente") id.di_chi = DiChi::Cliente;
        else return fallisce(fmt::format("variante sconosciuta \"{}\" del campo `di_chi`: ammesse \"proprio\" e \"cliente\"", chi));
    }
    // Optional, but when present it must be a text.
    if (radice.contains("studio"))
        if (auto r = metti(id.studio, "studio"); !r) return std::unexpected(r.error());
    return id;
}

// Reads the whole file; nothing when it (or a folder of its path) does not exist.
Risultato<std::optional<std::string>> leggi_file(const fs::path& percorso) {
    // Reads at most BYTE_MASSIMI bytes; larger files fail here.
    auto contenuto = piattaforma::file::leggi(percorso, BYTE_MASSIMI);
    if (!contenuto) {
        const auto codice = contenuto.error().codice();
        // Either not-found code means the PC is not enrolled, including when the data folder
        // itself is missing.
        if (codice == comune::ERRORE_FILE_NON_TROVATO || codice == comune::ERRORE_PERCORSO_NON_TROVATO)
            return std::optional<std::string>{};
        // Past the limit the refusal reads as it always has, and the file is still not read.
        if (const auto info = piattaforma::file::guarda_seguendo(percorso);
            info.tipo == piattaforma::file::Tipo::File && info.dimensione > BYTE_MASSIMI)
            return std::unexpected(
                Errore(fmt::format("il testo è di {} byte, oltre il limite di {}", info.dimensione, BYTE_MASSIMI))
                    .contesto(fmt::format("{} non e' un'identita' valida", percorso.string())));
        // Any other failure is passed on with the path it concerns.
        return std::unexpected(std::move(contenuto.error()).contesto(fmt::format("leggo {}", percorso.string())));
    }
    return std::optional<std::string>(std::move(*contenuto));
}

}  // namespace

fs::path percorso_identita(const fs::path& cartella_dati) { return cartella_dati / NOME_FILE; }

// The checks run from cheapest to most costly: BOM, size and NUL on the raw bytes, then the parse,
// then the field rules, then the required values that must not be empty.
Risultato<Identita> leggi_testo(std::string_view testo, std::string_view nome) {
    const auto non_valida = [&](comune::Errore e) {
        return std::unexpected(std::move(e.contesto(fmt::format("{} non e' un'identita' valida", nome))));
    };
    if (testo.starts_with("\xEF\xBB\xBF")) return non_valida(Errore("il testo comincia con un BOM (riga 1, colonna 1)"));
    // Repeated here for callers that pass text that did not come through leggi_file.
    if (testo.size() > BYTE_MASSIMI)
        return non_valida(Errore(fmt::format("il testo è di {} byte, oltre il limite di {}", testo.size(), BYTE_MASSIMI)));
    // The parser would take a NUL for the end of the text.
    if (const auto nul = testo.find('\0'); nul != std::string_view::npos)
        return non_valida(Errore(fmt::format("JSON non valido alla {}: un byte NUL", riga_colonna(testo, nul + 1))));
    json radice;
    Lettore lettore(radice);
    // strict requires the whole input to be one JSON value with nothing after it; comments are not
    // ignored.
    const bool ok = json::sax_parse(testo.begin(), testo.end(), &lettore, json::input_format_t::json, true, false);
    if (!ok) {
        // No position means the depth limit stopped the parse.
        if (!lettore.posizione_errore) return non_valida(Errore(fmt::format("JSON non valido: {}", lettore.errore)));
        return non_valida(Errore(fmt::format("JSON non valido alla {}: {}", riga_colonna(testo, *lettore.posizione_errore), lettore.errore)));
    }
    // The repetitions are judged only after a full parse, against the rules in da_json.
    auto id = da_json(radice, lettore.ripetizioni);
    if (!id) return non_valida(std::move(id.error()));
    if (id->deviceId.empty()) return fallisce("identita' senza deviceId");
    if (id->tenantId.empty()) return fallisce("identita' senza tenantId");
    if (id->attestation.empty()) return fallisce("identita' senza attestazione");
    return id;
}

Risultato<std::optional<Identita>> leggi_identita(const fs::path& cartella_dati) {
    const fs::path percorso = percorso_identita(cartella_dati);
    auto contenuto = leggi_file(percorso);
    if (!contenuto) return std::unexpected(std::move(contenuto.error()));
    // An empty optional here means no file, so no identity.
    if (!*contenuto) return std::optional<Identita>{};
    auto id = leggi_testo(**contenuto, percorso.string());
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional<Identita>(std::move(*id));
}

// ordered_json keeps insertion order, so the fields come out in the order of the struct. di_chi is
// written only for Cliente and studio only when it is not empty. dump(2) adds no final line end.
std::string testo_identita(const Identita& id) {
    nlohmann::ordered_json o;
    o["deviceId"] = id.deviceId;
    o["tenantId"] = id.tenantId;
    o["attestation"] = id.attestation;
    o["keyBacking"] = testo_custodia(id.keyBacking);
    nlohmann::ordered_json chiave;
    chiave["provider"] = id.chiave.provider;
    chiave["nome"] = id.chiave.nome;
    o["chiave"] = std::move(chiave);
    // The key set's objects are ordered maps: their members come out in byte order.
    o["jwksCloud"] = nlohmann::ordered_json(id.jwksCloud);
    o["arruolatoIl"] = id.arruolatoIl;
    if (id.di_chi == DiChi::Cliente) o["di_chi"] = "cliente";
    if (!id.studio.empty()) o["studio"] = id.studio;
    return o.dump(2);
}

Risultato<std::optional<std::string>> scrivi_identita(const fs::path& cartella_dati, const Identita& id,
                                                      ScrittoreProtetto& scrittore) {
    if (auto creata = piattaforma::file::crea_cartelle(cartella_dati, 0755); !creata)
        return std::unexpected(std::move(creata.error()).contesto(fmt::format("creo {}", cartella_dati.string())));

    std::string testo;
    try {
        // dump throws when a string is not valid UTF-8, so the exception is turned into an error
        // here.
        testo = testo_identita(id);
    } catch (const std::exception& e) {
        return std::unexpected(Errore(e.what()).contesto("scrivo il JSON dell'identita'"));
    }
    const fs::path temporaneo = cartella_dati / "identita.json.nuovo";
    // The writer sets the access list on the temporary file; identita.json is untouched if this
    // fails.
    if (auto r = scrittore.scrivi(temporaneo, testo); !r) return std::unexpected(std::move(r.error()));
    const fs::path finale = percorso_identita(cartella_dati);
    // The rename replaces the old file in one step, so a reader sees either the old text or the
    // new one.
    if (auto r = piattaforma::file::rinomina(temporaneo, finale); !r)
        return std::unexpected(std::move(r.error()).contesto(fmt::format("rinomino {} in identita.json", temporaneo.string())));
    // The rename is in place; making it durable is the best we can add.
    (void)piattaforma::file::sincronizza_cartella(cartella_dati);
    // The access list is read from the final path after the rename.
    return scrittore.verifica(finale);
}

// ---- Blocco ------------------------------------------------------------------------------------

namespace {
// The file lock belongs to the process, not to a thread: threads queue here first.
std::mutex& mutex_del_processo() {
    // A function-local static, built on first use and shared by every caller in the process.
    static std::mutex m;
    return m;
}
}  // namespace

// Members are destroyed in reverse order, so the file lock is released before the mutex, and no
// other thread of this process can get in while the file is still held.
struct Blocco::Stato {
    std::unique_lock<std::mutex> nel_processo;
    piattaforma::file::Blocco file;
};

// Defined here, where Stato is complete, because unique_ptr needs the full type to delete it.
Blocco::Blocco(std::unique_ptr<Stato> s) : s_(std::move(s)) {}
Blocco::Blocco(Blocco&&) noexcept = default;
Blocco& Blocco::operator=(Blocco&&) noexcept = default;
Blocco::~Blocco() = default;

// The mutex is taken first and held through the folder creation and the file lock. On any failure
// it is released when the function returns.
Risultato<Blocco> blocca(const fs::path& cartella_dati) {
    std::unique_lock nel_processo(mutex_del_processo());
    if (auto creata = piattaforma::file::crea_cartelle(cartella_dati, 0755); !creata)
        return std::unexpected(std::move(creata.error()).contesto(fmt::format("creo {}", cartella_dati.string())));
    // Owner-only: a user who could open it could hold a lock on it and stall an enrolment.
    const fs::path file = cartella_dati / "identita.json.blocco";
    auto tenuto = piattaforma::file::blocca(file);
    if (!tenuto) return std::unexpected(std::move(tenuto.error()).contesto(fmt::format("blocco {}", file.string())));
    // Both locks move into the Stato, so the returned Blocco holds them until it is destroyed.
    auto s = std::make_unique<Blocco::Stato>();
    s->nel_processo = std::move(nel_processo);
    s->file = std::move(*tenuto);
    return Blocco(std::move(s));
}

// ---- carica_identita ---------------------------------------------------------------------------

EsitoCaricamento carica_identita(const fs::path& cartella_dati, bool chiave_di_macchina) {
    using T = ErroreIdentita::Tipo;
    // Any error while reading or parsing counts as a tampered identity.
    auto letta = leggi_identita(cartella_dati);
    if (!letta) return ErroreIdentita{T::Manomessa, std::move(letta.error())};
    if (!*letta) return NessunaIdentita{};
    const Identita& id = **letta;

    // deviceId must be exactly 24 characters, each 0-9 or a-f; an uppercase hex digit fails.
    const bool esadecimale = id.deviceId.size() == 24 && std::all_of(id.deviceId.begin(), id.deviceId.end(), [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                             });
    if (!esadecimale)
        return ErroreIdentita{T::Manomessa,
                              Errore(fmt::format("identita.json ha un deviceId che non e' 24 esadecimali minuscoli: {}", id.deviceId))};
    std::string_view provider;
    // The name is mapped onto the constant, so the Custode never points into the record that is
    // about to go away.
    if (id.chiave.provider == PROVIDER_TPM) provider = PROVIDER_TPM;
    else if (id.chiave.provider == PROVIDER_SOFTWARE) provider = PROVIDER_SOFTWARE;
    else return ErroreIdentita{T::Manomessa, Errore(fmt::format("identita.json indica un custode sconosciuto: {}", id.chiave.provider))};

    // Only opens; the machine-key scope comes from the caller, not from the file.
    auto k = chiave::apri(id.chiave.nome, Custode{provider, chiave_di_macchina});
    if (!k)
        return ErroreIdentita{T::ChiaveNonApribile,
                              std::move(k.error().contesto(fmt::format("la chiave {} in {} non si apre", id.chiave.nome, provider)))};
    // The device id is copied because the record is dropped when the function returns.
    return IdentitaCaricata{id.deviceId, std::move(*k)};
}

}  // namespace identita

}  // namespace identita_win
