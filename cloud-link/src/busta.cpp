/*
 * Reads and writes the JSON envelopes exchanged with the signal server, and turns a session's raw
 * counters into the statistics it reports. Reading a frame happens in two passes: the frame is
 * first limited in size and checked for a byte order mark and NUL bytes. It is then parsed through
 * a builder that keeps repeated keys and records each root member's byte position, but only marks
 * where a container `p` lies in the text. Once the kind is known to need it, `p` is parsed and
 * read into the kind's record, and faults are reported in the wording of the readers' own
 * messages. Outgoing envelopes get a fresh random id and are written with strict UTF-8 checking.
 */
#include <cloud_link/busta.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include <comune/utf8.hpp>
#include <comune/visita.hpp>

namespace cloud_link {

namespace {
// Characters of a parser's text that an error keeps: room for the 64 quoted of the last token.
constexpr std::size_t TESTO_ERRORE_MASSIMO = 200;
}  // namespace

// Keeps at most n Unicode scalars of the text. C0 controls, DEL and C1 controls each become '?'. A
// U+FFFD from the decoder is appended as its own encoding rather than the source bytes it came
// from, and every other scalar is copied byte for byte. For example, "a\nbc" with n = 3 gives
// "a?b".
std::string taglia_pulito(std::string_view testo, std::size_t n) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < testo.size(); ++i) {
        const std::size_t inizio = pos;
        const char32_t c = comune::utf8::prossimo(testo, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            out += '?';
        else if (c == 0xFFFD)
            comune::utf8::accoda(out, c);
        else
            out.append(testo.substr(inizio, pos - inizio));
    }
    return out;
}

}  // namespace cloud_link

namespace cloud_link::motore {

namespace {

using J = JsonOrdinato;

// Counts built and skipped containers together, so nesting up to 127 containers parses, and
// opening the 128th fails with "recursion limit exceeded".
constexpr std::size_t PROFONDITA_MASSIMA = 127;
// Far above any frame the signal sends (an SDP with its candidates, a permit); the WebSocket
// alone would take 16 MiB.
constexpr std::size_t BYTE_MASSIMI = 1024 * 1024;

// ---- Reading the frame: a DOM that keeps duplicate keys, with the places of the envelope's keys.

// Counts the bytes the parser has taken, so that faults can name their line and column.
struct Contatore {
    // The counter is reached through a pointer, so that every copy of the iterator the parser
    // makes (the post-increment makes one) advances the same count. After a character is consumed,
    // the count equals the offset of the next character.
    const char* p;
    std::size_t* letti;
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    const char& operator*() const { return *p; }
    Contatore& operator++() {
        ++p;
        ++*letti;
        return *this;
    }
    Contatore operator++(int) {
        Contatore c = *this;
        ++*this;
        return c;
    }
    // Equality compares only the position, so the end iterator needs no meaningful count.
    bool operator==(const Contatore& o) const { return p == o.p; }
    bool operator!=(const Contatore& o) const { return p != o.p; }
};

// One root member. dopo_chiave is the byte count when its key was reported, and dopo_valore is the
// count when its value finished; both are error positions for leggi_involucro.
struct Membro {
    std::string chiave;
    std::size_t dopo_chiave = 0;
    std::size_t dopo_valore = 0;
};

// With `involucro`, the containers inside the envelope are not built: the envelope's own members
// are scalars, and `p` is only marked by its place in the text, to be read once the kind is known.
class Costruttore : public nlohmann::json_sax<J> {
public:
    // `letti` is the same counter the Contatore iterators advance, so the builder sees how many
    // bytes the parser has taken. `radice` is filled in place.
    Costruttore(J& radice, const std::size_t& letti, bool involucro = false)
        : radice_(radice), letti_(letti), involucro_(involucro) {}

    std::optional<std::string> errore;
    std::size_t posizione_errore = 0;
    std::vector<Membro> membri;  // the root's, in order
    std::size_t fine_radice = 0;
    // Only the first container `p` met at envelope level is recorded; later ones leave it
    // unchanged.
    std::optional<std::pair<std::size_t, std::size_t>> posto_p;  // [start, end) of a container `p`

    bool null() override { return metti(nullptr); }
    bool boolean(bool v) override { return metti(v); }
    bool number_integer(number_integer_t v) override { return metti(v); }
    bool number_unsigned(number_unsigned_t v) override { return metti(v); }
    bool number_float(number_float_t v, const string_t&) override { return metti(v); }
    bool string(string_t& v) override { return metti(v); }
    bool binary(binary_t& v) override { return metti(J::binary(v)); }

    bool start_object(std::size_t) override { return apri(J::object()); }
    bool start_array(std::size_t) override { return apri(J::array()); }
    bool end_object() override { return chiudi(); }
    bool end_array() override { return chiudi(); }

    // Keys inside a skipped container are dropped. A key of the root (stack depth 1) opens a new
    // Membro whose dopo_valore is filled once its value ends.
    bool key(string_t& k) override {
        if (salto_ > 0) return true;
        chiave_ = k;
        if (pila_.size() == 1) membri.push_back({k, letti_, 0});
        return true;
    }
    // Rewrites the library's message. It drops the bracketed prefix and takes the line and column
    // from "parse error at line L, column C". It cleans and shortens the quoted token, caps the
    // whole text, and rejoins the parts as "<what> at line L column C". Setting posizione_errore
    // to npos tells leggi_involucro that the text already names its place, so no second position
    // is appended.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
        std::string testo = ex.what();
        if (auto i = testo.find("] "); i != std::string::npos) testo = testo.substr(i + 2);
        std::string riga, colonna;
        if (auto i = testo.find(": "); i != std::string::npos) {
            std::string testa = testo.substr(0, i);
            testo = testo.substr(i + 2);
            if (auto l = testa.find("line "); l != std::string::npos) riga = testa.substr(l + 5, testa.find(',', l) - l - 5);
            if (auto c = testa.find("column "); c != std::string::npos) colonna = testa.substr(c + 7);
        }
        // The token last read is the peer's text and can be the whole frame: quote a short, clean cut.
        if (const auto a = testo.find("last read: '"); a != std::string::npos) {
            // 12 is the length of "last read: '"; the closing quote is taken as the last
            // apostrophe in the text, so a quote inside the token does not end it early.
            const auto inizio = a + 12, fine = testo.rfind('\'');
            if (fine != std::string::npos && fine >= inizio)
                testo.replace(inizio, fine - inizio, taglia_pulito(std::string_view(testo).substr(inizio, fine - inizio), 64));
        }
        // Other texts quote a whole token ("number overflow parsing '…'"): the whole text is cut too.
        if (comune::utf8::lunghezza_scalari(testo) > TESTO_ERRORE_MASSIMO) testo = taglia_pulito(testo, TESTO_ERRORE_MASSIMO) + "…";
        // Without a "line " part in the head, the message is kept without a place.
        errore = riga.empty() ? testo : fmt::format("{} at line {} column {}", testo, riga, colonna);
        posizione_errore = std::string::npos;
        return false;
    }

private:
    // Places a finished value at the root, at the end of the open array, or as a new member of the
    // open object, and returns where it now lives. The pointer is pushed when the value is a
    // container. It stays valid because its parent receives no new element until this child
    // closes.
    J* metti_in_posto(J v) {
        if (pila_.empty()) {
            radice_ = std::move(v);
            return &radice_;
        }
        J& alto = *pila_.back();
        if (alto.is_array()) {
            alto.get_ref<J::array_t&>().push_back(std::move(v));
            return &alto.get_ref<J::array_t&>().back();
        }
        // Straight into the member list, so that a key given twice stays visible to the readers.
        auto& oggetto = alto.get_ref<J::object_t&>();
        // Pushing onto the ordered map's underlying vector, rather than inserting through the map,
        // keeps a second pair with an already present key; leggi_record and leggi_involucro rely
        // on this to report duplicates.
        oggetto.std::vector<std::pair<const std::string, J>>::push_back({chiave_, std::move(v)});
        return &oggetto.back().second;
    }
    // Scalars inside a skipped container are discarded; every value still ends with valore_finito
    // so a root member's end is recorded.
    bool metti(J v) {
        if (salto_ > 0) return true;
        metti_in_posto(std::move(v));
        valore_finito();
        return true;
    }
    // The depth check runs before the skip branch, so a deeply nested `p` that is never built
    // still hits the limit during the first pass.
    bool apri(J v) {
        if (pila_.size() + salto_ >= PROFONDITA_MASSIMA) {
            errore = "recursion limit exceeded";
            posizione_errore = letti_;
            return false;
        }
        if (salto_ > 0) {
            ++salto_;
            return true;
        }
        if (involucro_ && pila_.size() == 1) {
            // A container as a member of the envelope: an empty one of its kind stands in for it.
            const J& alto = *pila_.back();
            // In object form the member is `p` when its key is "p". In array form the envelope is
            // [v, t, id, sid, p], so a container arriving while four elements are already present
            // is the fifth, `p`.
            salto_p_ = alto.is_object() ? chiave_ == "p" : alto.size() == 4;
            // The counter already stands after the opening bracket, so one less gives the
            // bracket's own offset and the recorded slice starts with it.
            inizio_salto_ = letti_ - 1;  // the bracket just read
            // An empty object or array takes the member's place, so the envelope still shows the
            // member's kind while salto_ = 1 discards everything inside.
            metti_in_posto(std::move(v));
            salto_ = 1;
            return true;
        }
        pila_.push_back(metti_in_posto(std::move(v)));
        return true;
    }
    // When the outermost skipped container closes, the slice [bracket, count) includes the closing
    // bracket, so leggi_p can parse it as a complete value. Closing the last built container
    // records where the root ended.
    bool chiudi() {
        if (salto_ > 0) {
            if (--salto_ == 0) {
                if (salto_p_ && !posto_p) posto_p = std::pair{inizio_salto_, letti_};
                valore_finito();
            }
            return true;
        }
        pila_.pop_back();
        if (pila_.empty()) fine_radice = letti_;
        valore_finito();
        return true;
    }
    void valore_finito() {
        // Only while the root object is the sole open container does a finished value belong to
        // the last root member.
        if (pila_.size() == 1 && pila_.back()->is_object() && !membri.empty()) membri.back().dopo_valore = letti_;
    }

    J& radice_;
    const std::size_t& letti_;
    const bool involucro_;
    // Zero while building; otherwise the number of skipped containers still open, which apri adds
    // to the stack size for the depth limit.
    std::size_t salto_ = 0;  // depth inside a container that is not built
    bool salto_p_ = false;
    std::size_t inizio_salto_ = 0;
    // The open built containers, innermost last; a new value goes into the back one.
    std::vector<J*> pila_;
    std::string chiave_;
};

std::string dove(std::string_view testo, std::size_t posizione) {
    posizione = std::min(posizione, testo.size());
    std::size_t riga = 1, colonna = 0;
    for (std::size_t i = 0; i < posizione; ++i) {
        if (testo[i] == '\n') {
            ++riga;
            colonna = 0;
        } else {
            ++colonna;
        }
    }
    return fmt::format(" at line {} column {}", riga, colonna);
}

// ---- Describing values the way the readers' messages do --------------------------------------

// Characters of a peer's text (a key, a string value) that an error quotes: the text can be the
// whole frame, and a line feed in it would start a line of its own in the log.
constexpr std::size_t CITAZIONE_MASSIMA = 64;

// Whether the text has more than n characters, read no further than needed.
bool oltre(std::string_view testo, std::size_t n) {
    // Steps over at most n scalars and reports whether bytes remain. A 64-scalar text with n = 64
    // gives false, and a 65-scalar text gives true.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < testo.size(); ++i) comune::utf8::prossimo(testo, pos);
    return pos < testo.size();
}

std::string marca_taglio(std::string_view testo) { return oltre(testo, CITAZIONE_MASSIMA) ? "…" : ""; }

// A peer's text as an error quotes it: cut and cleaned as the parser's token is, "…" after a cut.
std::string citato(std::string_view testo) { return taglia_pulito(testo, CITAZIONE_MASSIMA) + marca_taglio(testo); }

// Names a value's type and, for scalars, its value, as the readers' messages quote them. A string
// is cut to 64 scalars and dumped with the replace handler, so invalid UTF-8 in it cannot throw
// while an error is being built.
std::string descrivi(const J& v) {
    switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case J::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case J::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case J::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case J::value_t::string: {
        const auto& testo = v.get_ref<const J::string_t&>();
        const J corto = taglia_pulito(testo, CITAZIONE_MASSIMA);
        return fmt::format("string {}{}", corto.dump(-1, ' ', false, J::error_handler_t::replace), marca_taglio(testo));
    }
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    default: return "byte array";
    }
}

std::string tipo_errato(const J& v, std::string_view atteso) {
    return fmt::format("invalid type: {}, expected {}", descrivi(v), atteso);
}

// Lists the allowed names: "`a`", "`a` or `b`", or for three or more "one of `v`, `t`, `id`,
// `sid`, `p`".
std::string attesi(const std::vector<std::string_view>& nomi) {
    if (nomi.empty()) return "there are no fields";
    if (nomi.size() == 1) return fmt::format("`{}`", nomi[0]);
    if (nomi.size() == 2) return fmt::format("`{}` or `{}`", nomi[0], nomi[1]);
    std::string s = "one of ";
    for (std::size_t i = 0; i < nomi.size(); ++i) s += fmt::format("{}`{}`", i ? ", " : "", nomi[i]);
    return s;
}

using Errore = std::string;
using Esito = std::optional<Errore>;  // nothing = fine

// One declared field: its name, whether it must be there, and how its value is read.
struct CampoRecord {
    std::string_view nome;
    bool obbligatorio;
    std::function<Esito(const J&)> leggi;
};

// Reads an object (or an array of exactly the fields' count) into the declared fields, in the
// order of the text; unknown or repeated keys and missing required ones are refused.
Esito leggi_record(const J& v, std::string_view nome_record, const std::vector<CampoRecord>& campi) {
    // Array form is positional and must have exactly one element per field. A null in an optional
    // field's slot is skipped rather than read.
    if (v.is_array()) {
        const auto& a = v.get_ref<const J::array_t&>();
        if (a.size() != campi.size())
            return fmt::format("invalid length {}, expected struct {} with {} element{}", a.size(), nome_record,
                               campi.size(), campi.size() == 1 ? "" : "s");
        for (std::size_t i = 0; i < campi.size(); ++i) {
            if (!campi[i].obbligatorio && a[i].is_null()) continue;
            if (auto e = campi[i].leggi(a[i])) return e;
        }
        return std::nullopt;
    }
    if (!v.is_object()) return tipo_errato(v, fmt::format("struct {}", nome_record));
    std::vector<std::string_view> nomi;
    for (const auto& c : campi) nomi.push_back(c.nome);
    std::vector<bool> visti(campi.size(), false);
    // Members are checked in text order and the first fault ends the read. A repeated key is
    // caught here only because the builder keeps both pairs.
    for (const auto& [k, valore] : v.get_ref<const J::object_t&>()) {
        auto it = std::find(nomi.begin(), nomi.end(), k);
        if (it == nomi.end()) return fmt::format("unknown field `{}`, expected {}", citato(k), attesi(nomi));
        const std::size_t i = static_cast<std::size_t>(it - nomi.begin());
        if (visti[i]) return fmt::format("duplicate field `{}`", citato(k));
        visti[i] = true;
        // An optional field given as null counts as present but leaves its target untouched, as if
        // it were absent.
        if (!campi[i].obbligatorio && valore.is_null()) continue;
        if (auto e = campi[i].leggi(valore)) return e;
    }
    // Required fields are checked only after every given member was read, so an unknown or badly
    // typed member is reported before a missing one.
    for (std::size_t i = 0; i < campi.size(); ++i)
        if (campi[i].obbligatorio && !visti[i]) return fmt::format("missing field `{}`", campi[i].nome);
    return std::nullopt;
}

// The returned reader writes through a reference, so the target must outlive it. Here the readers
// are always used within the same leggi_record call. On a wrong type the target is left unchanged.
auto testo_in(std::string& dove) {
    return [&dove](const J& v) -> Esito {
        if (!v.is_string()) return tipo_errato(v, "a string");
        dove = v.get<std::string>();
        return std::nullopt;
    };
}
auto testo_opzionale_in(std::optional<std::string>& dove) {
    return [&dove](const J& v) -> Esito {
        if (!v.is_string()) return tipo_errato(v, "a string");
        dove = v.get<std::string>();
        return std::nullopt;
    };
}

// URLs are appended as they are read, so on a fault `s` may already hold some of them; callers
// discard `s` on error.
Esito leggi_ice_server(const J& v, IceServer& s) {
    return leggi_record(v, "IceServer",
                        {{"urls", true,
                          [&](const J& a) -> Esito {
                              if (!a.is_array()) return tipo_errato(a, "a sequence");
                              for (const auto& u : a) {
                                  if (!u.is_string()) return tipo_errato(u, "a string");
                                  s.urls.push_back(u.get<std::string>());
                              }
                              return std::nullopt;
                          }},
                         {"username", false, testo_opzionale_in(s.username)},
                         {"credential", false, testo_opzionale_in(s.credential)}});
}

// Accepts either the bare name ("viewer") or a one-key object whose value is null ({"agent":
// null}); any other shape is a type error.
Esito leggi_tornato(const J& v, Tornato& t) {
    auto variante = [&](const std::string& nome) -> Esito {
        if (nome == "viewer") t = Tornato::Viewer;
        else if (nome == "agent") t = Tornato::Agent;
        else return fmt::format("unknown variant `{}`, expected `viewer` or `agent`", citato(nome));
        return std::nullopt;
    };
    if (v.is_string()) return variante(v.get<std::string>());
    if (v.is_object() && v.size() == 1) {
        const auto& [k, valore] = *v.get_ref<const J::object_t&>().begin();
        if (auto e = variante(k)) return e;
        if (!valore.is_null()) return tipo_errato(valore, "unit variant");
        return std::nullopt;
    }
    return tipo_errato(v, "enum Tornato");
}

// The payload of a session kind as its record.
std::expected<ContenutoSessione, Errore> leggi_contenuto(std::string_view tipo, const J& p) {
    Esito e;
    if (tipo == "session_invite") {
        SessionInvite r;
        e = leggi_record(p, "SessionInvite",
                         {{"permit", true, testo_in(r.permit)},
                          {"iceServers", true, [&](const J& a) -> Esito {
                               if (!a.is_array()) return tipo_errato(a, "a sequence");
                               for (const auto& s : a) {
                                   IceServer server;
                                   if (auto e2 = leggi_ice_server(s, server)) return e2;
                                   r.ice_servers.push_back(std::move(server));
                               }
                               return std::nullopt;
                           }}});
        if (!e) return r;
    } else if (tipo == "session_resumed") {
        Tornato t{};
        e = leggi_record(p, "SessionResumed", {{"by", true, [&](const J& v) { return leggi_tornato(v, t); }}});
        if (!e) return t;
    } else if (tipo == "session_ended") {
        SessionEnded r;
        e = leggi_record(p, "SessionEnded", {{"reason", true, testo_in(r.reason)}});
        if (!e) return r;
    } else if (tipo == "sdp") {
        Sdp r;
        e = leggi_record(p, "Sdp", {{"sdp", true, testo_in(r.sdp)}, {"sig", true, testo_in(r.sig)}});
        if (!e) return r;
    } else {
        Ice r;
        e = leggi_record(p, "Ice", {{"candidate", true, testo_in(r.candidate)}, {"mid", false, testo_opzionale_in(r.mid)}});
        if (!e) return r;
    }
    return std::unexpected(*e);
}

// testo_p points into the frame's text, so it is valid only while that text lives; leggi_busta
// uses it before returning.
struct BustaInArrivo {
    std::uint8_t v = 0;
    std::string t;
    std::string id;
    std::optional<std::string> sid;
    J p;
    std::string_view testo_p;  // the text of a container `p`, read only for the kinds that use it
};

// `p` as a value: the scalar given, or the container's text read now.
std::expected<J, Errore> leggi_p(const BustaInArrivo& b) {
    // An empty slice means `p` was a scalar (or null), which the first pass already built whole. A
    // container is parsed now with a full builder, so its duplicates and depth are checked the
    // same way, and its error places are relative to the slice.
    if (b.testo_p.empty()) return b.p;
    J radice;
    std::size_t letti = 0;
    Costruttore c(radice, letti);
    const Contatore inizio{b.testo_p.data(), &letti}, fine{b.testo_p.data() + b.testo_p.size(), &letti};
    if (!J::sax_parse(inizio, fine, &c, nlohmann::json::input_format_t::json, true, false))
        return std::unexpected(c.errore.value_or("invalid JSON"));
    return radice;
}

// The envelope with its five keys, or the fault with its line and column.
std::expected<BustaInArrivo, Errore> leggi_involucro(std::string_view testo) {
    // The size limit comes first, so an oversized frame is refused before any parsing.
    if (testo.size() > BYTE_MASSIMI) return std::unexpected(fmt::format("{} bytes, more than the limit of {}", testo.size(), BYTE_MASSIMI));
    if (testo.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte order mark at line 1 column 0"));
    // The parser would take a NUL for the end of the text and ignore what follows.
    if (const auto nul = testo.find('\0'); nul != std::string_view::npos)
        return std::unexpected("NUL byte" + dove(testo, nul + 1));
    J radice;
    std::size_t letti = 0;
    Costruttore c(radice, letti, true);
    const Contatore inizio{testo.data(), &letti}, fine{testo.data() + testo.size(), &letti};
    // Strict parsing (the fifth argument) refuses anything after the root value; comments are not
    // allowed.
    const bool ok = J::sax_parse(inizio, fine, &c, nlohmann::json::input_format_t::json, true, false);
    if (!ok) {
        const std::string e = c.errore.value_or("invalid JSON");
        return std::unexpected(c.posizione_errore == std::string::npos ? e : e + dove(testo, c.posizione_errore));
    }
    BustaInArrivo b;
    const std::vector<std::string_view> nomi = {"v", "t", "id", "sid", "p"};
    // The field readers for the envelope. `v` must be a non-negative integer up to 255: 300 or -1
    // give "invalid value", and a float or string gives "invalid type". A null `sid` is taken as
    // absent.
    auto leggi_campo = [&](std::size_t i, const J& valore) -> Esito {
        switch (i) {
        case 0:
            if (valore.is_number_unsigned()) {
                const auto n = valore.get<std::uint64_t>();
                if (n > 255) return fmt::format("invalid value: integer `{}`, expected u8", n);
                b.v = static_cast<std::uint8_t>(n);
                return std::nullopt;
            }
            if (valore.is_number_integer())
                return fmt::format("invalid value: integer `{}`, expected u8", valore.get<std::int64_t>());
            return tipo_errato(valore, "u8");
        case 1: return testo_in(b.t)(valore);
        case 2: return testo_in(b.id)(valore);
        case 3:
            if (valore.is_null()) return std::nullopt;
            return testo_opzionale_in(b.sid)(valore);
        default:
            b.p = valore;
            // The slice is attached only for a structured `p` whose place was recorded; its
            // placeholder stays in b.p until leggi_p replaces it.
            if (valore.is_structured() && c.posto_p)
                b.testo_p = testo.substr(c.posto_p->first, c.posto_p->second - c.posto_p->first);
            return std::nullopt;
        }
    };
    // In array form there are no per-member places, so every fault is reported at the end of the
    // root.
    if (radice.is_array()) {
        const auto& a = radice.get_ref<const J::array_t&>();
        if (a.size() != 5)
            return std::unexpected(fmt::format("invalid length {}, expected struct BustaInArrivo with 5 elements", a.size()) +
                                   dove(testo, c.fine_radice));
        for (std::size_t i = 0; i < 5; ++i)
            if (auto e = leggi_campo(i, a[i])) return std::unexpected(*e + dove(testo, c.fine_radice));
        return b;
    }
    if (!radice.is_object())
        return std::unexpected(tipo_errato(radice, "struct BustaInArrivo") + dove(testo, testo.size()));
    std::vector<bool> visti(5, false);
    std::size_t indice = 0;
    for (const auto& [k, valore] : radice.get_ref<const J::object_t&>()) {
        // c.membri has one entry per root key in the same order as the object's pairs, duplicates
        // included, so the running index gives this member's positions.
        const Membro& m = c.membri[indice++];
        auto it = std::find(nomi.begin(), nomi.end(), k);
        if (it == nomi.end())
            return std::unexpected(fmt::format("unknown field `{}`, expected {}", citato(k), attesi(nomi)) +
                                   dove(testo, m.dopo_chiave));
        const auto i = static_cast<std::size_t>(it - nomi.begin());
        if (visti[i]) return std::unexpected(fmt::format("duplicate field `{}`", citato(k)) + dove(testo, m.dopo_chiave));
        visti[i] = true;
        if (auto e = leggi_campo(i, valore)) return std::unexpected(*e + dove(testo, m.dopo_valore));
    }
    // `sid` is the only field that may be missing.
    for (std::size_t i : {0, 1, 2, 4})
        if (!visti[i]) return std::unexpected(fmt::format("missing field `{}`", nomi[i]) + dove(testo, c.fine_radice));
    return b;
}

// ---- Writing ---------------------------------------------------------------------------------

comune::Risultato<std::string> scrivi(const J& j) {
    try {
        return j.dump(-1, ' ', false, J::error_handler_t::strict);
    } catch (const std::exception& e) {
        return comune::fallisce(e.what());
    }
}

// J keeps insertion order, so the text always lists v, t, id, sid, p. With con_sid and no sid set,
// "sid" is written as an empty string.
J involucro(const BustaInUscita& b, bool con_sid) {
    J j = J::object();
    j["v"] = b.v;
    j["t"] = b.t;
    j["id"] = b.id;
    if (con_sid) j["sid"] = b.sid.value_or("");
    j["p"] = b.p;
    return j;
}

BustaInUscita di_sessione(std::string tipo, const std::string& sid, J p) {
    BustaInUscita b = nuova_busta(std::move(tipo), std::move(p));
    b.sid = sid;
    return b;
}

// Only the counters that are set appear, but "stats" is always written, as {} when none are.
J payload_statistiche(const StatisticheSessione& s) {
    J stats = J::object();
    if (s.duration_ms) stats["durationMs"] = *s.duration_ms;
    if (s.avg_bitrate_kbps) stats["avgBitrateKbps"] = *s.avg_bitrate_kbps;
    if (s.avg_fps) stats["avgFps"] = *s.avg_fps;
    if (s.rtt_ms) stats["rttMs"] = *s.rtt_ms;
    if (s.loss_pct) stats["lossPct"] = *s.loss_pct;
    if (s.bytes_sent) stats["bytesSent"] = *s.bytes_sent;
    if (s.frames_sent) stats["framesSent"] = *s.frames_sent;
    J p = J::object();
    p["stats"] = std::move(stats);
    if (s.codec) p["codec"] = *s.codec;
    if (s.resolution) p["resolution"] = *s.resolution;
    return p;
}

}  // namespace

// Checks run in a fixed order: parse, version, id length, kind, sid, then payload. An unknown kind
// is not an error but comes back as NonGestito. A session kind with a bad sid comes back as
// SessioneScartata rather than an error. Payload faults are errors.
std::expected<MessaggioInArrivo, std::string> leggi_busta(std::string_view testo) {
    auto letta = leggi_involucro(testo);
    if (!letta) return std::unexpected("busta non valida: " + letta.error());
    BustaInArrivo& b = *letta;
    if (b.v != 1) return std::unexpected(fmt::format("versione della busta {} (attesa {})", b.v, 1));
    // Lengths here are in bytes: an id of 65 ASCII characters or of 22 three-byte characters (66
    // bytes) is refused.
    if (b.id.empty() || b.id.size() > 64) return std::unexpected(fmt::format("id della busta di lunghezza {}", b.id.size()));

    static constexpr std::string_view SESSIONE[] = {"session_invite", "session_resumed", "session_ended", "sdp", "ice"};
    const bool sessione = std::find(std::begin(SESSIONE), std::end(SESSIONE), b.t) != std::end(SESSIONE);
    // The kind is cut to 32 scalars and cleaned before it goes into the event that reports it.
    if (b.t != "challenge" && b.t != "auth_ok" && !sessione) return arrivo::NonGestito{taglia_pulito(b.t, 32)};
    if (sessione && !b.sid) return arrivo::SessioneScartata{b.t, "senza sid"};
    if (sessione && (b.sid->empty() || b.sid->size() > 64)) return arrivo::SessioneScartata{b.t, "sid di lunghezza fuori da 1..=64"};

    // Only now, for a kind that reads it, the payload is built.
    auto p = leggi_p(b);
    if (!p) return std::unexpected("busta non valida: " + p.error());
    b.p = std::move(*p);

    if (b.t == "challenge") {
        Challenge c;
        if (auto e = leggi_record(b.p, "Challenge", {{"nonce", true, testo_in(c.nonce)}}))
            return std::unexpected("payload di challenge non valido: " + *e);
        return arrivo::Challenge{std::move(c.nonce)};
    }
    if (b.t == "auth_ok") {
        if (!b.p.is_object()) return std::unexpected("payload di auth_ok non valido: " + tipo_errato(b.p, "a map"));
        // auth_ok must carry exactly an empty object; a null, an array or any member is refused.
        if (!b.p.empty()) return std::unexpected(std::string("payload di auth_ok non vuoto"));
        return arrivo::AuthOk{};
    }
    // The sid is at most 64 bytes, so it has at most 64 scalars and the cut never shortens it; it
    // only replaces control characters.
    std::string sid = taglia_pulito(*b.sid, 64);

    auto contenuto = leggi_contenuto(b.t, b.p);
    if (!contenuto) return std::unexpected(fmt::format("payload di {} non valido: {}", b.t, contenuto.error()));
    if (auto* fine = std::get_if<SessionEnded>(&*contenuto)) {
        if (fine->reason.empty() || fine->reason.size() > 64)
            return std::unexpected(fmt::format("motivo di session_ended di lunghezza {}", fine->reason.size()));
        // Checked as 1..64 bytes first, then cleaned the same way the sid is.
        fine->reason = taglia_pulito(fine->reason, 64);
    }
    if (auto* sdp = std::get_if<Sdp>(&*contenuto)) {
        if (sdp->sdp.empty() || sdp->sig.empty()) return std::unexpected(std::string("sdp o sig vuoti"));
    }
    return arrivo::Sessione{std::move(sid), b.t, std::move(*contenuto)};
}

// The enumerator's value indexes the table, so the entries must stay in the enumerators' order.
std::string_view codice(MotivoRifiuto m) {
    static constexpr std::string_view T[] = {"declined", "timeout", "busy", "invalid_permit", "login_screen_not_allowed", "error"};
    return T[static_cast<int>(m)];
}
std::string_view codice(MotivoFine m) {
    static constexpr std::string_view T[] = {"closed", "idle_timeout", "login_screen_not_allowed", "error"};
    return T[static_cast<int>(m)];
}
std::string_view codice(PercorsoMedia p) { return p == PercorsoMedia::Direct ? "direct" : "relay"; }

// Indexed by the variant's alternative index, so the names must follow the order of
// MessaggioInUscita's alternatives.
std::string_view tipo_uscita(const MessaggioInUscita& m) {
    static constexpr std::string_view T[] = {"session_accept", "session_reject", "sdp", "ice",
                                             "session_connected", "session_end", "session_stats"};
    return T[m.index()];
}

// Builds a random version-4 UUID in lower-case hex, 36 characters with hyphens, from 16 random
// bytes.
std::string nuovo_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // The system's random source failed: fall back to the C++ one rather than send no id.
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // The high nibble of byte 6 becomes 4 (the version). The top two bits of byte 8 become 10 (the
    // variant), so that byte is always 8, 9, a or b in hex.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Every outgoing envelope is version 1 with a fresh id and no sid; session messages add theirs
// through di_sessione.
BustaInUscita nuova_busta(std::string tipo, JsonOrdinato payload) {
    return BustaInUscita{1, std::move(tipo), nuovo_id(), std::nullopt, std::move(payload)};
}

// Hello and auth go out without "sid"; busta_con_motivo always writes it.
comune::Risultato<std::string> busta_hello(const BustaInUscita& b) { return scrivi(involucro(b, false)); }
comune::Risultato<std::string> busta_auth(const BustaInUscita& b) { return scrivi(involucro(b, false)); }
comune::Risultato<std::string> busta_con_motivo(const BustaInUscita& b) { return scrivi(involucro(b, true)); }

// Every outgoing message is a session message and carries its sid. Rejections and ends put their
// reason code in `p`, while the others build `p` from their fields, writing optional ones only
// when set.
comune::Risultato<std::string> serializza_uscita(const MessaggioInUscita& m) {
    const std::string tipo(tipo_uscita(m));
    return std::visit(
        comune::Visita{
            [&](const uscita::Accetta& a) { return scrivi(involucro(di_sessione(tipo, a.sid, J::object()), true)); },
            [&](const uscita::Rifiuta& r) {
                return busta_con_motivo(di_sessione(tipo, r.sid, J{{"reason", codice(r.motivo)}}));
            },
            [&](const uscita::Sdp& s) {
                J p = J::object();
                p["sdp"] = s.sdp;
                p["sig"] = s.sig;
                return scrivi(involucro(di_sessione(tipo, s.sid, std::move(p)), true));
            },
            [&](const uscita::Ice& i) {
                J p = J::object();
                p["candidate"] = i.candidate;
                if (i.mid) p["mid"] = *i.mid;
                return scrivi(involucro(di_sessione(tipo, i.sid, std::move(p)), true));
            },
            [&](const uscita::Connessa& c) {
                J p = J::object();
                if (c.path) p["path"] = codice(*c.path);
                return scrivi(involucro(di_sessione(tipo, c.sid, std::move(p)), true));
            },
            [&](const uscita::Fine& f) {
                return busta_con_motivo(di_sessione(tipo, f.sid, J{{"reason", codice(f.motivo)}}));
            },
            [&](const uscita::Statistiche& s) {
                return scrivi(involucro(di_sessione(tipo, s.sid, payload_statistiche(s.stats)), true));
            },
        },
        m);
}

// Gives the Italian description of a session_ended reason code received from the cloud, or nothing
// for a code not in the table, by a linear search.
std::optional<std::string_view> testo_motivo_fine(std::string_view codice) {
    static constexpr std::pair<std::string_view, std::string_view> T[] = {
        {"lost", "il viewer non e' tornato"},
        {"error", "un errore del cloud"},
        {"revoked", "il PC, il client fidato o chi guardava sono stati revocati"},
        {"timeout", "il consenso non e' arrivato in tempo"},
        {"declined", "il consenso non e' stato dato"},
        {"idle_timeout", "troppi minuti senza input dal viewer"},
        {"policy_changed", "le regole dell'organizzazione sono cambiate e questa sessione non sarebbe piu' permessa"},
        {"closed_by_agent", "chiusa da questo PC"},
        {"closed_by_admin", "chiusa dalla dashboard da un amministratore"},
        {"closed_by_viewer", "chiusa da chi guardava"},
        {"login_screen_not_allowed", "il permesso non consente la schermata di accesso di Windows"},
    };
    for (const auto& [c, t] : T)
        if (c == codice) return t;
    return std::nullopt;
}

}  // namespace cloud_link::motore

namespace cloud_link::sessione_cloud {

// Duration counts from the moment the session opened and is 0 when the clock has not moved past
// it. Without any sample, only the duration is filled in, and every other counter stays empty.
motore::StatisticheSessione statistiche(const DatiStatistiche& s, std::chrono::steady_clock::time_point adesso) {
    using u128 = unsigned __int128;
    constexpr u128 MAX64 = UINT64_MAX, MAX32 = UINT32_MAX;
    motore::StatisticheSessione r;
    if (s.aperta) {
        if (adesso <= *s.aperta) {
            r.duration_ms = 0;
        } else {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(adesso - *s.aperta).count();
            // The 128-bit arithmetic keeps the nanosecond count and the later frame product from
            // overflowing before the caps to 64 and 32 bits apply.
            const u128 ms = static_cast<u128>(ns) / 1'000'000;
            r.duration_ms = static_cast<std::uint64_t>(std::min(ms, MAX64));
        }
    }
    if (s.campioni == 0) return r;
    // The average bitrate is the sum of the samples divided by their count, truncated; 4500 kbps
    // summed over 4 samples gives 1125.
    r.avg_bitrate_kbps = static_cast<std::uint32_t>(std::min<u128>(s.somma_kbps / s.campioni, MAX32));
    if (r.duration_ms && *r.duration_ms != 0 && s.frame_inviati) {
        const u128 d = *r.duration_ms;
        // Rounds half up: 89 frames over 3000 ms gives (89000 + 1500) / 3000 = 30, where the exact
        // rate is 29.67. With no duration, or a duration of 0 ms, the rate is left out.
        const u128 fps = (static_cast<u128>(*s.frame_inviati) * 1000 + d / 2) / d;
        r.avg_fps = static_cast<std::uint32_t>(std::min(fps, MAX32));
    }
    r.rtt_ms = s.rtt_ms;
    // Loss arrives in tenths of a percent: 25 becomes 2.5.
    if (s.perdita_permille) r.loss_pct = static_cast<double>(*s.perdita_permille) / 10.0;
    r.bytes_sent = s.byte_inviati;
    r.frames_sent = s.frame_inviati;
    r.codec = s.codec;
    // The resolution is written as width and height joined by "x", for example "1920x1080".
    if (s.risoluzione) r.resolution = fmt::format("{}x{}", s.risoluzione->first, s.risoluzione->second);
    return r;
}

}  // namespace cloud_link::sessione_cloud
