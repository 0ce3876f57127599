/*
 * Tests envelope (Busta) encoding and decoding through busta::codifica and busta::decodifica. They
 * pin exact bytes for known cases and run a reflective round trip over every body kind of the
 * "corpo" oneof. They also cover repair of non-UTF-8 text, routing of libprotobuf log lines into
 * the registro, and exact error texts, with field paths, for malformed input. The helpers hex and
 * in_hex convert between spaced hex text and bytes so expected encodings read as strings. riempi
 * fills any message through reflection, so the round trip reaches every field without naming it.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

#include <google/protobuf/stubs/logging.h>

#include <comune/registro.hpp>
#include <ipc_win/busta.hpp>

namespace {

using namespace ipc_win;
namespace gp = google::protobuf;

// Builds bytes from hex text, skipping spaces first; a trailing odd digit is dropped because the
// loop needs two digits left, so "0A 0" gives just {0x0A}. std::stoi throws on a pair that is not
// hex.
std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    std::string cifre;
    for (char c : h)
        if (c != ' ') cifre += c;
    for (std::size_t i = 0; i + 1 < cifre.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(cifre.substr(i, 2), nullptr, 16)));
    return out;
}

// Formats bytes as uppercase two-digit hex separated by single spaces, with no leading space,
// which is the form of the atteso strings; an empty vector gives "".
std::string in_hex(const std::vector<std::uint8_t>& b) {
    std::string out;
    // Room for " XX" plus the terminator, the longest piece written.
    char t[4];
    for (auto x : b) {
        std::snprintf(t, sizeof t, out.empty() ? "%02X" : " %02X", x);
        out += t;
    }
    return out;
}

// ---- encoding --------------------------------------------------------------------------------

struct CasoCodifica {
    // Label printed when the case fails.
    const char* nome;
    // Builds the envelope fresh each time the case is checked.
    std::function<Busta()> busta;
    // Expected encoding in in_hex form.
    const char* atteso;
};

// Together the cases show that plain fields holding their default (ts 0, fps 0) are left out,
// while optional fields set to 0, empty submessages and empty strings inside a repeated list are
// still written.
TEST(Codifica, ByteEsattiDeiCasiNoti) {
    const CasoCodifica casi[] = {
        {"heartbeat con ts 1", [] { Busta b; b.set_ts_ms(1); b.mutable_heartbeat(); return b; }, "08 01 92 03 00"},
        {"disconnect con ts 0", [] { Busta b; b.mutable_disconnect(); return b; }, "6A 00"},
        {"busta vuota", [] { return Busta(); }, ""},
        {"ready con un testo vuoto in lista",
         [] {
             Busta b;
             b.mutable_ready()->add_encoders("");
             b.mutable_ready()->add_encoders("x");
             return b;
         },
         "A2 01 05 0A 00 0A 01 78"},
        {"rtt presente e zero", [] { Busta b; b.mutable_helper_stats()->set_rtt_ms(0); return b; }, "C2 01 02 30 00"},
        {"fps zero non scritto", [] { Busta b; b.mutable_helper_stats()->set_fps_captured(0); return b; }, "C2 01 00"},
        {"chiedi stato", [] { Busta b; b.set_ts_ms(1700000000000); b.mutable_chiedi_stato(); return b; },
         "08 80 D0 95 FF BC 31 B2 04 00"},
        {"aggiorna adesso falso", [] { Busta b; b.mutable_aggiorna_adesso()->set_solo_avanzamento(false); return b; }, "E2 04 00"},
        {"aggiorna adesso vero", [] { Busta b; b.mutable_aggiorna_adesso()->set_solo_avanzamento(true); return b; }, "E2 04 02 08 01"},
        {"stato senza sessione", [] { Busta b; b.mutable_stato_computer()->set_arruolato(true); return b; }, "82 05 02 08 01"},
        {"sessione presente e vuota", [] { Busta b; b.mutable_stato_computer()->mutable_sessione(); return b; }, "82 05 02 4A 00"},
        {"secondi rimasti zero", [] {
             Busta b;
             b.mutable_stato_assistenza()->set_stato("in_attesa");
             b.mutable_stato_assistenza()->set_secondi_rimasti(0);
             return b;
         }, "92 05 0B 0A 09 69 6E 5F 61 74 74 65 73 61"},
    };
    for (const auto& c : casi) EXPECT_EQ(in_hex(busta::codifica(c.busta())), c.atteso) << c.nome;
}

// Puts a value different from the default into every field, recursively, so that a round trip
// shows every field number and type; repeated fields get two elements, the first empty.
void riempi(gp::Message& m, int livello = 0) {
    const gp::Descriptor* d = m.GetDescriptor();
    const gp::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const gp::FieldDescriptor* f = d->field(i);
        // Oneof members are skipped because setting one clears the others; the caller picks the
        // single body. Proto3 optional fields sit in synthetic oneofs, which real_containing_oneof
        // ignores, so they are still filled.
        if (f->real_containing_oneof()) continue;
        // Values are derived from the field number so a swapped number or type shows up; for field
        // 3 a uint32 gets 0xFFFFFF03 and a uint64 gets 2^40 + 3, both needing multi-byte varints.
        const auto n = static_cast<std::uint64_t>(f->number());
        switch (f->type()) {
            case gp::FieldDescriptor::TYPE_UINT32: r->SetUInt32(&m, f, 0xFFFFFF00u + static_cast<std::uint32_t>(n)); break;
            case gp::FieldDescriptor::TYPE_UINT64: r->SetUInt64(&m, f, (1ull << 40) + n); break;
            case gp::FieldDescriptor::TYPE_BOOL: r->SetBool(&m, f, true); break;
            case gp::FieldDescriptor::TYPE_STRING:
            case gp::FieldDescriptor::TYPE_BYTES: {
                // Strings get non-ASCII text with the field name; bytes get three bytes that are
                // not valid UTF-8 and include a zero, kept by giving the length explicitly.
                std::string v = f->type() == gp::FieldDescriptor::TYPE_STRING ? "città " + f->name() : std::string("\xFF\x00\x01", 3);
                if (f->is_repeated()) {
                    // The empty first element checks that empty entries in a list survive the
                    // round trip.
                    r->AddString(&m, f, "");
                    r->AddString(&m, f, v);
                } else {
                    r->SetString(&m, f, v);
                }
                break;
            }
            case gp::FieldDescriptor::TYPE_MESSAGE:
                // The depth cap stops recursion through message types that contain themselves;
                // deeper submessages stay unset.
                if (livello > 2) break;
                if (f->is_repeated()) {
                    // The first element of a repeated message is left empty on purpose.
                    r->AddMessage(&m, f);
                    riempi(*r->AddMessage(&m, f), livello + 1);
                } else {
                    riempi(*r->MutableMessage(&m, f), livello + 1);
                }
                break;
            // FAIL() returns from riempi; field types with no case here (enums, signed or floating
            // values) are not expected in the package.
            default: FAIL() << "tipo inatteso nel pacchetto: " << f->full_name();
        }
    }
}

// Invalid UTF-8 is encoded as given, the decoder replaces each bad sequence with U+FFFD (EF BF
// BD), and the decoded envelope then passes testi_utf8.
TEST(Codifica, TestiNonUtf8EsconoComeIlDecodificatoreLiPrende) {
    Busta b;
    b.set_ts_ms(7);
    auto* ready = b.mutable_ready();
    ready->add_encoders("h264");
    ready->add_encoders("vp\xff" "8");
    // A lead byte with no continuation at the end of the text is also replaced.
    ready->set_desktop("Default\xc3");
    EXPECT_FALSE(busta::testi_utf8(b));
    const auto byte = busta::codifica(b);
    const auto letta = busta::decodifica(byte);
    ASSERT_TRUE(letta) << letta.error().testo();
    EXPECT_EQ(letta->ready().encoders(0), "h264");
    EXPECT_EQ(letta->ready().encoders(1), "vp\xEF\xBF\xBD" "8");
    EXPECT_EQ(letta->ready().desktop(), "Default\xEF\xBF\xBD");
    EXPECT_TRUE(busta::testi_utf8(*letta));
    // The envelope handed in is left as it was.
    EXPECT_EQ(b.ready().encoders(1), "vp\xff" "8");
}

// Installs a memory layer as the only registro sink, logs through libprotobuf's own macro, and
// checks that the line arrives prefixed "protobuf: " and that nothing in libprotobuf's default
// "[libprotobuf" form reaches stderr.
TEST(Codifica, LeRigheDiLibprotobufPassanoPerIlRegistro) {
    auto memoria = std::make_shared<comune::registro::StratoMemoria>();
    comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {memoria});
    testing::internal::CaptureStderr();
    GOOGLE_LOG(ERROR) << "una riga di libprotobuf";
    const std::string su_stderr = testing::internal::GetCapturedStderr();
    // Reinstalling with no layers keeps later tests from writing into this memory layer.
    comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {});
    EXPECT_TRUE(memoria->contiene("protobuf: una riga di libprotobuf"));
    EXPECT_EQ(su_stderr.find("[libprotobuf"), std::string::npos) << su_stderr;
}

// Walks the oneof in field order and checks that TUTTI_I_CORPI lists the same tags in strictly
// increasing order, that nome_del_corpo gives the message type name, and that a fully filled body
// decodes equal and re-encodes to identical bytes.
TEST(Codifica, OgniTipoFaIlGiroCompletoEHaIlSuoNome) {
    const gp::OneofDescriptor* corpo = Busta::descriptor()->FindOneofByName("corpo");
    // The count is pinned at 33, so any body added to or removed from the schema must also be
    // reflected here and in TUTTI_I_CORPI.
    ASSERT_EQ(corpo->field_count(), 33);
    int tag_precedente = 0;
    for (std::size_t i = 0; i < std::size(TUTTI_I_CORPI); ++i) {
        const gp::FieldDescriptor* f = corpo->field(static_cast<int>(i));
        SCOPED_TRACE(f->message_type()->name());
        EXPECT_GT(f->number(), tag_precedente);
        tag_precedente = f->number();
        EXPECT_EQ(static_cast<int>(TUTTI_I_CORPI[i]), f->number());
        EXPECT_EQ(servizio::nome_del_corpo(TUTTI_I_CORPI[i]), f->message_type()->name());

        Busta b;
        b.set_ts_ms(1765612800123);
        // Taking the mutable submessage of a oneof field selects that body.
        riempi(*b.GetReflection()->MutableMessage(&b, f));
        const auto byte = busta::codifica(b);
        auto indietro = busta::decodifica(byte);
        ASSERT_TRUE(indietro.has_value()) << indietro.error().testo();
        EXPECT_EQ(indietro->corpo_case(), TUTTI_I_CORPI[i]);
        EXPECT_TRUE(gp::util::MessageDifferencer::Equals(b, *indietro));
        // Re-encoding the decoded copy must give the same bytes, so encoding is deterministic and
        // nothing is lost or added.
        EXPECT_EQ(busta::codifica(*indietro), byte);
    }
    // An envelope with no body has no name.
    EXPECT_EQ(servizio::nome_del_corpo(Busta::CORPO_NOT_SET), std::nullopt);
}

// ---- decoding --------------------------------------------------------------------------------

struct CasoGuasto {
    const char* nome;
    // Malformed input as spaced hex.
    const char* byte;
    // Expected text after the common prefix P.
    const char* testo;
};

// Every case must fail with the prefix P and the given text. The path lists the fields crossed
// innermost first as "Type.field: ", so a bad Rights.control reads Rights.control, then
// OpenSession.rights, then Busta.corpo. Faults at the top level, or inside unknown fields that are
// only skipped, carry no path.
TEST(Decodifica, GuastiConDescrizioneECampiAttraversati) {
    const char* P = "failed to decode Protobuf message: ";
    const CasoGuasto casi[] = {
        {"ts_ms delimitato", "0A 00", "Busta.ts_ms: invalid wire type: LengthDelimited (expected Varint)"},
        {"control dei diritti delimitato", "52 04 12 02 0A 00",
         "Rights.control: OpenSession.rights: Busta.corpo: invalid wire type: LengthDelimited (expected Varint)"},
        {"corpo come varint", "92 03 00 90 03 01", "Busta.corpo: invalid wire type: Varint (expected LengthDelimited)"},
        {"rtt come 32 bit", "C2 01 05 35 00 00 00 00", "HelperStats.rtt_ms: Busta.corpo: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"testo non UTF-8", "FA 01 03 0A 01 FF", "ConsentRequest.viewer_name: Busta.corpo: invalid string value: data is not UTF-8 encoded"},
        {"url non UTF-8 in un server ICE", "52 05 22 03 0A 01 C3",
         "IceServer.urls: OpenSession.ice_servers: Busta.corpo: invalid string value: data is not UTF-8 encoded"},
        {"chiave oltre 32 bit", "80 80 80 80 10", "invalid key value: 4294967296"},
        {"tipo di filo 6", "0E", "invalid wire type value: 6"},
        {"tipo di filo 7 in un corpo", "52 01 0F", "Busta.corpo: invalid wire type value: 7"},
        {"campo zero", "02 00", "invalid tag value: 0"},
        {"varint tronco", "08 FF", "Busta.ts_ms: invalid varint"},
        {"varint oltre 64 bit", "08 FF FF FF FF FF FF FF FF FF 02", "Busta.ts_ms: invalid varint"},
        {"corpo tagliato prima della lunghezza", "08 01 92 03", "Busta.corpo: invalid varint"},
        {"corpo tagliato a metà", "62 05 0A 03 61", "Busta.corpo: buffer underflow"},
        {"campo sconosciuto tagliato", "12 05 00", "buffer underflow"},
        {"campo che scavalca il corpo", "52 02 0A 05 61 61 61 61 61", "Busta.corpo: delimited length exceeded"},
        {"fine gruppo senza inizio", "14", "unexpected end group tag"},
        {"fine gruppo di un altro campo", "13 1C", "unexpected end group tag"},
        {"chiave sbagliata dentro un corpo", "52 01 80", "Busta.corpo: invalid varint"},
    };
    for (const auto& c : casi) {
        auto r = busta::decodifica(hex(c.byte));
        ASSERT_FALSE(r.has_value()) << c.nome;
        EXPECT_EQ(r.error().testo(), std::string(P) + c.testo) << c.nome;
    }
}

// Builds n nested starts of an unknown group on field 2 followed by n ends. 100 levels still
// decode to an envelope with no body, while 101 fail with the recursion limit and an empty path,
// since unknown groups add no field names.
TEST(Decodifica, GruppiSconosciutiFinoAlLimiteDiAnnidamento) {
    auto gruppi = [](int n) {
        std::vector<std::uint8_t> b(static_cast<std::size_t>(n), 0x13);  // field 2, group start
        b.insert(b.end(), static_cast<std::size_t>(n), 0x14);            // field 2, group end
        return b;
    };
    auto cento = busta::decodifica(gruppi(100));
    ASSERT_TRUE(cento.has_value()) << cento.error().testo();
    EXPECT_EQ(cento->corpo_case(), Busta::CORPO_NOT_SET);

    auto oltre = busta::decodifica(gruppi(101));
    ASSERT_FALSE(oltre.has_value());
    // descrizione holds the bare cause; testo() adds the prefix and path.
    EXPECT_EQ(oltre.error().descrizione, "recursion limit reached");
    EXPECT_TRUE(oltre.error().campi.empty());
}

// Checks the decoder's rules: empty input, skipping of unknown body tags, the last body kind
// winning, merging of one kind seen twice, presence of optional fields, truncation to 32 bits,
// unchecked bytes, and unknown fields dropped when re-encoded.
TEST(Decodifica, RegoleDiFusioneTroncamentoESalto) {
    // Zero bytes: ts 0 and no body.
    auto vuota = busta::decodifica({});
    ASSERT_TRUE(vuota.has_value());
    EXPECT_EQ(vuota->ts_ms(), 0u);
    EXPECT_EQ(vuota->corpo_case(), Busta::CORPO_NOT_SET);

    // Bodies of tags this package does not know are skipped.
    for (const char* ignoto : {"7A 00", "9A 06 00", "08 05 B2 05 01 00"}) {
        auto r = busta::decodifica(hex(ignoto));
        ASSERT_TRUE(r.has_value()) << ignoto;
        EXPECT_EQ(r->corpo_case(), Busta::CORPO_NOT_SET) << ignoto;
    }

    // A second kind replaces the first.
    auto ultimo = busta::decodifica(hex("8A 02 03 0A 01 61  92 02 02 08 07"));
    ASSERT_TRUE(ultimo.has_value());
    ASSERT_EQ(ultimo->corpo_case(), Busta::kConsentCancel);
    EXPECT_EQ(ultimo->consent_cancel().id(), 7u);

    // Two occurrences of one kind merge field by field.
    auto fuse = busta::decodifica(hex("C2 01 04 08 05 30 09  C2 01 04 08 06 58 07"));
    ASSERT_TRUE(fuse.has_value());
    const auto& s = fuse->helper_stats();
    EXPECT_EQ(s.fps_captured(), 6u);
    ASSERT_TRUE(s.has_rtt_ms());
    EXPECT_EQ(s.rtt_ms(), 9u);
    ASSERT_TRUE(s.has_width());
    EXPECT_EQ(s.width(), 7u);
    EXPECT_FALSE(s.has_height());

    // An optional field present with 0 stays present; a plain 0 is just absent.
    auto presente = busta::decodifica(hex("C2 01 02 30 00"));
    ASSERT_TRUE(presente.has_value());
    EXPECT_TRUE(presente->helper_stats().has_rtt_ms());
    EXPECT_EQ(presente->helper_stats().rtt_ms(), 0u);
    auto assente = busta::decodifica(hex("C2 01 00"));
    ASSERT_TRUE(assente.has_value());
    EXPECT_TRUE(assente->has_helper_stats());
    EXPECT_FALSE(assente->helper_stats().has_rtt_ms());

    // A 32-bit field keeps the low 32 bits of a larger varint.
    auto trenta = busta::decodifica(hex("FA 01 06 10 9E 80 80 80 10"));
    ASSERT_TRUE(trenta.has_value());
    EXPECT_EQ(trenta->consent_request().timeout_s(), 30u);

    // bytes accept anything.
    auto grezzi = busta::decodifica(hex("62 03 0A 01 FF"));
    ASSERT_TRUE(grezzi.has_value());
    // Unlike string fields such as viewer_name, a bytes field is not checked for UTF-8.
    EXPECT_EQ(grezzi->signaling_in().payload(), "\xFF");

    // Unknown fields do not survive a new encoding; 64-bit counters stay whole.
    auto con_ignoti =
        busta::decodifica(hex("10 05 08 01 A2 05 12 08 01 1A 0E 12 03 31 2E 30 20 80 80 80 80 20 98 06 00"));
    ASSERT_TRUE(con_ignoti.has_value()) << con_ignoti.error().testo();
    // Unknown fields at the top and inside the nested message are dropped, so both enclosing
    // lengths shrink by the same three bytes (0x12 to 0x0F, 0x0E to 0x0B).
    EXPECT_EQ(in_hex(busta::codifica(*con_ignoti)), "08 01 A2 05 0F 08 01 1A 0B 12 03 31 2E 30 20 80 80 80 80 20");
    EXPECT_EQ(con_ignoti->esito_aggiorna_adesso().avanzamento().fatti(), 1ull << 33);
}

// An ErroreDecodifica built by hand renders its campi innermost first, each as "Type.field: ",
// between the common prefix and the cause.
TEST(Decodifica, ErroreComeValoreDiErrore) {
    ErroreDecodifica e{"invalid varint", {{"Rights", "control"}, {"Busta", "corpo"}}};
    const comune::Errore err = e.come_errore();
    EXPECT_EQ(err.testo(), "failed to decode Protobuf message: Rights.control: Busta.corpo: invalid varint");
}

}  // namespace
