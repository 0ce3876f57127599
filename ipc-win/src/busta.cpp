/*
 * Encodes and strictly decodes the envelope message (Busta), sends libprotobuf's own log lines to
 * the logging core, and maps each body kind to its name. Encoding walks every text field by
 * reflection, repairs a copy whose text is not valid UTF-8, and serializes it into one allocation.
 * Decoding does not use libprotobuf's parser: a single cursor (Lettore) walks the bytes while
 * decodifica_messaggio reads each key, passes known fields to decodifica_campo and skips unknown
 * ones. Nested messages recurse through the same two functions, each level spending one unit of a
 * depth budget. An error carries a description plus the message.field path, which is collected
 * while the error travels back up.
 */
#include <ipc_win/busta.hpp>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <type_traits>

#include <fmt/format.h>

#include <comune/registro.hpp>
#include <comune/utf8.hpp>

namespace ipc_win {

namespace gp = google::protobuf;

namespace {

// libprotobuf's own messages go to the logging core, not straight to standard error.
void su_log_protobuf(gp::LogLevel livello, const char* file, int riga, const std::string& messaggio) {
    namespace reg = comune::registro;
    // The text goes through the same comune::utf8::ripulito that ripara_testi applies to envelope
    // text.
    const std::string testo = "protobuf: " + comune::utf8::ripulito(messaggio);
    // A null file pointer from the library is logged as an empty string.
    std::vector<reg::Campo> campi{{"file", std::string(file ? file : "")}, {"riga", static_cast<std::int64_t>(riga)}};
    switch (livello) {
        case gp::LOGLEVEL_INFO: reg::info("ipc_win::busta", testo, std::move(campi)); break;
        case gp::LOGLEVEL_WARNING: reg::warn("ipc_win::busta", testo, std::move(campi)); break;
        // Every level other than info and warning, error and fatal included, is logged as an
        // error.
        default: reg::error("ipc_win::busta", testo, std::move(campi)); break;
    }
}

// Set once, before main, while no other thread can be logging through it.
[[maybe_unused]] const bool gestore_log_protobuf = [] {
    gp::SetLogHandler(&su_log_protobuf);
    return true;
}();

}  // namespace

std::string ErroreDecodifica::testo() const {
    std::string t = "failed to decode Protobuf message: ";
    // Path pairs print in the order they were collected, which is innermost first. For example,
    // bad text in field x of Inner, reached through field y of Outer, reads "failed to decode
    // Protobuf message: Inner.x: Outer.y: invalid string value: ...".
    for (const auto& [messaggio, campo] : campi) t += fmt::format("{}.{}: ", messaggio, campo);
    t += descrizione;
    return t;
}

comune::Errore ErroreDecodifica::come_errore() const { return comune::Errore(testo()); }

namespace busta {

namespace {

// Visits every text field of `m` and the messages inside it; `f` gets the text and, when the
// message may change, a setter.
template <class M, class F>
void per_ogni_testo(M& m, F&& f) {
    // ListFields reports only fields that are set, so unset singular fields and empty repeated
    // ones are never visited.
    const auto* r = m.GetReflection();
    std::vector<const gp::FieldDescriptor*> campi;
    r->ListFields(m, &campi);
    for (const auto* c : campi) {
        // Only TYPE_STRING is visited; bytes fields are never checked or repaired.
        if (c->type() == gp::FieldDescriptor::TYPE_STRING) {
            if (c->is_repeated()) {
                for (int i = 0; i < r->FieldSize(m, c); ++i) f(m, c, i, r->GetRepeatedString(m, c, i));
            } else {
                f(m, c, -1, r->GetString(m, c));
            }
        } else if (c->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
            if (c->is_repeated()) {
                for (int i = 0; i < r->FieldSize(m, c); ++i) {
                    // The if constexpr picks const or mutable accessors, so the checker (const)
                    // and the repairer share one walk.
                    if constexpr (std::is_const_v<M>) per_ogni_testo(r->GetRepeatedMessage(m, c, i), f);
                    else per_ogni_testo(*r->MutableRepeatedMessage(&m, c, i), f);
                }
            } else {
                if constexpr (std::is_const_v<M>) per_ogni_testo(r->GetMessage(m, c), f);
                else per_ogni_testo(*r->MutableMessage(&m, c), f);
            }
        }
    }
}

}  // namespace

bool testi_utf8(const Busta& b) {
    bool validi = true;
    per_ogni_testo(static_cast<const gp::Message&>(b), [&](const gp::Message&, const gp::FieldDescriptor*, int, const std::string& t) {
        // The walk goes on after the first bad text, but once validi is false no further text is
        // checked.
        if (validi && !comune::utf8::valido(t)) validi = false;
    });
    return validi;
}

void ripara_testi(Busta& b) {
    per_ogni_testo(static_cast<gp::Message&>(b), [](gp::Message& m, const gp::FieldDescriptor* c, int i, const std::string& t) {
        if (comune::utf8::valido(t)) return;
        const auto* r = m.GetReflection();
        // An index of -1 is how per_ogni_testo marks a singular field.
        if (i < 0) r->SetString(&m, c, comune::utf8::ripulito(t));
        else r->SetRepeatedString(&m, c, i, comune::utf8::ripulito(t));
    });
}

// The caller's envelope is never modified: invalid text is repaired in a copy, and that copy is
// encoded in its place.
std::vector<std::uint8_t> codifica(const Busta& b) {
    if (!testi_utf8(b)) {
        Busta riparata = b;
        ripara_testi(riparata);
        return codifica(riparata);
    }
    // The generated serializer writes fields in ascending number, proto3 presence included; the
    // size is known before the single allocation.
    std::vector<std::uint8_t> out(b.ByteSizeLong());
    // SerializeWithCachedSizesToArray relies on the sizes that ByteSizeLong has just cached, so
    // the two calls must stay in this order. An empty message is not serialized, so an empty
    // vector's data() is never written through.
    if (!out.empty()) b.SerializeWithCachedSizesToArray(out.data());
    return out;
}

namespace {

// The strict reader. One cursor walks the whole body; a nested payload only sets a limit, so a
// field crossing it is told apart ("delimited length exceeded") from one crossing the data's end
// ("buffer underflow").

constexpr int BUDGET_INIZIALE = 100;

// Used only to name wire types in error text.
const char* nome_tipo_filo(std::uint32_t t) {
    switch (t) {
        case 0: return "Varint";
        case 1: return "SixtyFourBit";
        case 2: return "LengthDelimited";
        case 3: return "StartGroup";
        case 4: return "EndGroup";
        case 5: return "ThirtyTwoBit";
        default: return "?";
    }
}

using Esito = std::expected<void, ErroreDecodifica>;

// The field path starts empty; decodifica_messaggio appends to it as the error climbs.
std::unexpected<ErroreDecodifica> guasto(std::string descrizione) {
    return std::unexpected(ErroreDecodifica{std::move(descrizione), {}});
}

// One decoded key: the field number and the wire type.
struct Chiave {
    std::uint32_t numero;
    std::uint32_t tipo;
};

// A non-owning cursor over the input. p_ only moves forward and never passes fine_.
class Lettore {
public:
    explicit Lettore(std::span<const std::uint8_t> dati) : p_(dati.data()), fine_(dati.data() + dati.size()) {}

    std::size_t restanti() const { return static_cast<std::size_t>(fine_ - p_); }
    const std::uint8_t* posizione() const { return p_; }
    const std::uint8_t* fine() const { return fine_; }

    // Little-endian groups of 7 bits, at most 10 bytes. Bytes AC 02 give 0x2C | 2<<7 = 300. The
    // tenth byte may only be 0 or 1, because 9×7 = 63 bits leave room for just one more bit in 64.
    std::expected<std::uint64_t, ErroreDecodifica> varint() {
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (p_ == fine_) return guasto("invalid varint");
            const std::uint8_t b = *p_++;
            if (i == 9 && b > 1) return guasto("invalid varint");
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) return v;
        }
        return guasto("invalid varint");
    }

    std::expected<Chiave, ErroreDecodifica> chiave() {
        auto k = varint();
        if (!k) return std::unexpected(std::move(k.error()));
        // A key must fit in 32 bits.
        if (*k > 0xFFFFFFFFull) return guasto(fmt::format("invalid key value: {}", *k));
        // The low 3 bits are the wire type. Values 6 and 7 are rejected, so every later switch on
        // tipo sees only 0–5.
        const auto tipo = static_cast<std::uint32_t>(*k & 7);
        if (tipo > 5) return guasto(fmt::format("invalid wire type value: {}", tipo));
        // Key 0x12 gives field 2 with wire type 2 (LengthDelimited).
        const auto numero = static_cast<std::uint32_t>(*k >> 3);
        if (numero == 0) return guasto("invalid tag value: 0");
        return Chiave{numero, tipo};
    }

    // A length-delimited value: the bytes, the cursor moved past them.
    std::expected<std::span<const std::uint8_t>, ErroreDecodifica> delimitato() {
        auto n = varint();
        if (!n) return std::unexpected(std::move(n.error()));
        // The length is checked against the end of the whole input, not a nested limit. A field
        // that overruns its enclosing message is caught later, by decodifica_messaggio. Comparing
        // before advancing keeps p_ from ever passing fine_.
        if (*n > restanti()) return guasto("buffer underflow");
        std::span<const std::uint8_t> s(p_, static_cast<std::size_t>(*n));
        p_ += *n;
        return s;
    }

    Esito salta_byte(std::size_t n) {
        if (n > restanti()) return guasto("buffer underflow");
        p_ += n;
        return {};
    }

    // Skips an unknown field whose key has been read.
    Esito salta(Chiave k, int budget) {
        // Each nested group spends one unit, so a deep run of start-group tags ends in an error
        // rather than exhausting the stack.
        if (budget == 0) return guasto("recursion limit reached");
        switch (k.tipo) {
            case 0: {
                auto v = varint();
                if (!v) return std::unexpected(std::move(v.error()));
                return {};
            }
            case 1: return salta_byte(8);
            case 2: {
                auto s = delimitato();
                if (!s) return std::unexpected(std::move(s.error()));
                return {};
            }
            // A group is skipped field by field until its end tag. An end tag carrying another
            // field number is an error, and groups inside it recurse with one less budget.
            case 3:
                for (;;) {
                    auto interna = chiave();
                    if (!interna) return std::unexpected(std::move(interna.error()));
                    if (interna->tipo == 4) {
                        // An end-group tag whose number differs from the group's own is an error.
                        if (interna->numero != k.numero) return guasto("unexpected end group tag");
                        return {};
                    }
                    if (auto e = salta(*interna, budget - 1); !e) return e;
                }
            // An end-group tag outside any open group.
            case 4: return guasto("unexpected end group tag");
            case 5: return salta_byte(4);
        }
        return guasto(fmt::format("invalid wire type value: {}", k.tipo));
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* fine_;
};

// Maps the declared type to the wire type it must arrive with.
std::uint32_t tipo_filo_di(const gp::FieldDescriptor* f) {
    switch (f->type()) {
        case gp::FieldDescriptor::TYPE_UINT32:
        case gp::FieldDescriptor::TYPE_UINT64:
        case gp::FieldDescriptor::TYPE_BOOL: return 0;
        default: return 2;  // string, bytes, message: the only other types of the package
    }
}

// Declared ahead of time because decodifica_campo and decodifica_messaggio call each other.
Esito decodifica_messaggio(gp::Message& m, Lettore& r, const std::uint8_t* limite, int budget);

// One known field whose key has been read.
Esito decodifica_campo(gp::Message& m, const gp::FieldDescriptor* f, Chiave k, Lettore& r, int budget) {
    // A mismatch is an error, not a skip. For example, a string field sent as a varint fails with
    // "invalid wire type: Varint (expected LengthDelimited)".
    const std::uint32_t atteso = tipo_filo_di(f);
    if (k.tipo != atteso)
        return guasto(fmt::format("invalid wire type: {} (expected {})", nome_tipo_filo(k.tipo), nome_tipo_filo(atteso)));
    const gp::Reflection* rf = m.GetReflection();
    switch (f->type()) {
        case gp::FieldDescriptor::TYPE_UINT32:
        case gp::FieldDescriptor::TYPE_UINT64:
        case gp::FieldDescriptor::TYPE_BOOL: {
            auto v = r.varint();
            if (!v) return std::unexpected(std::move(v.error()));
            // No repeated scalars in the package: each occurrence replaces the last.
            if (f->type() == gp::FieldDescriptor::TYPE_UINT32) rf->SetUInt32(&m, f, static_cast<std::uint32_t>(*v));
            else if (f->type() == gp::FieldDescriptor::TYPE_UINT64) rf->SetUInt64(&m, f, *v);
            else rf->SetBool(&m, f, *v != 0);
            return {};
        }
        case gp::FieldDescriptor::TYPE_STRING:
        case gp::FieldDescriptor::TYPE_BYTES: {
            auto s = r.delimitato();
            if (!s) return std::unexpected(std::move(s.error()));
            std::string testo(reinterpret_cast<const char*>(s->data()), s->size());
            // Invalid UTF-8 in a string field is rejected here, while codifica repairs it instead.
            // Bytes fields are stored as they arrive.
            if (f->type() == gp::FieldDescriptor::TYPE_STRING && !comune::utf8::valido(testo))
                return guasto("invalid string value: data is not UTF-8 encoded");
            if (f->is_repeated()) rf->AddString(&m, f, std::move(testo));
            else rf->SetString(&m, f, std::move(testo));
            return {};
        }
        default: {  // message
            auto n = r.varint();
            if (!n) return std::unexpected(std::move(n.error()));
            // The length is checked before the pointer is formed, so limite never lies beyond the
            // data.
            if (*n > r.restanti()) return guasto("buffer underflow");
            const std::uint8_t* limite = r.posizione() + *n;
            // A repeated message gets a new element; a single one (a body of the same kind too)
            // merges into what is there, a body of another kind is replaced by a fresh one.
            gp::Message* dentro = f->is_repeated() ? rf->AddMessage(&m, f) : rf->MutableMessage(&m, f);
            // The nested message reads from the same cursor and stops at limite; the outer loop
            // then carries on from there.
            return decodifica_messaggio(*dentro, r, limite, budget);
        }
    }
}

Esito decodifica_messaggio(gp::Message& m, Lettore& r, const std::uint8_t* limite, int budget) {
    // Top level 101, its fields 100, a message nested d levels below the envelope gets 101 − d.
    // Depth 101 therefore fails, which allows 100 nested levels.
    if (budget == 0) return guasto("recursion limit reached");
    const gp::Descriptor* d = m.GetDescriptor();
    // A field may run past limite, because Lettore only checks the end of the data. The check
    // after the loop catches that case.
    while (r.posizione() < limite) {
        auto k = r.chiave();
        if (!k) return std::unexpected(std::move(k.error()));
        const gp::FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(k->numero));
        if (!f) {
            // Unknown fields are consumed and dropped; nothing of them is kept in the message.
            if (auto e = r.salta(*k, budget - 1); !e) return e;
        } else if (auto e = decodifica_campo(m, f, *k, r, budget - 1); !e) {
            // A member of a real oneof is reported under the oneof's name. real_containing_oneof
            // ignores the synthetic oneofs that proto3 optional creates.
            const gp::OneofDescriptor* o = f->real_containing_oneof();
            e.error().campi.emplace_back(d->name(), o ? o->name() : f->name());
            return e;
        }
    }
    // Reached when the last field ended past the nested limit.
    if (r.posizione() != limite) return guasto("delimited length exceeded");
    return {};
}

}  // namespace

std::expected<Busta, ErroreDecodifica> decodifica(std::span<const std::uint8_t> dati) {
    Busta b;
    Lettore r(dati);
    // The envelope's own fields run with the whole budget; its body and nested messages use less.
    if (auto e = decodifica_messaggio(b, r, r.fine(), BUDGET_INIZIALE + 1); !e) return std::unexpected(std::move(e.error()));
    return b;
}

}  // namespace busta

namespace servizio {

// A linear search over TUTTI_I_CORPI, with NOMI in the same order; the static_assert keeps the two
// lengths equal. A value not found in the list gives nullopt.
std::optional<std::string_view> nome_del_corpo(Corpo corpo) {
    static constexpr std::string_view NOMI[] = {
        "OpenSession",   "CloseSession",      "SignalingIn",       "Disconnect",        "IceCandidate",
        "Ready",         "SignalingOut",      "SasRequest",        "SessionState",      "HelperStats",
        "DesktopChanged", "Status",           "ConsentRequest",    "SessionStarted",    "SessionEnded",
        "ConsentCancel", "ConsentReply",      "Heartbeat",         "Telemetria",        "ChiediStato",
        "Arruola",       "ChiediAssistenza",  "AnnullaAssistenza", "RispostaResta",     "Scollega",
        "AggiornaAdesso", "ImpostaModo",      "StatoComputer",     "EsitoArruolamento", "StatoAssistenza",
        "EsitoScollega", "EsitoAggiornaAdesso", "EsitoModo",
    };
    static_assert(std::size(NOMI) == std::size(TUTTI_I_CORPI));
    for (std::size_t i = 0; i < std::size(TUTTI_I_CORPI); ++i)
        if (TUTTI_I_CORPI[i] == corpo) return NOMI[i];
    return std::nullopt;
}

}  // namespace servizio

}  // namespace ipc_win
