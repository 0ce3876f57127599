// The session protocol text as served: it parses, and its envelope keeps the members and tags
// that the helper and every viewer rely on.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <cstdlib>
#include <filesystem>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <signaling_dev/signaling.hpp>

namespace {

namespace pb = google::protobuf;
namespace fs = std::filesystem;

// protoc compiles the text exactly as the server hands it out; the pool is built from its output.
const pb::FileDescriptor* carica(pb::DescriptorPool& pool) {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a mutable
    // string. On success modello names the directory it created.
    std::string modello = (fs::temp_directory_path() / "signaling-proto-XXXXXX").string();
    // Without a temporary directory the loader gives up. Every caller asserts that the result is
    // not null.
    if (!mkdtemp(modello.data())) return nullptr;
    const fs::path cartella = modello;
    {
        // Written in binary mode so the bytes protoc reads are exactly those session_proto()
        // returns. The scope closes the stream before protoc runs.
        std::ofstream f(cartella / "session.proto", std::ios::binary);
        f << signaling_dev::signaling::session_proto();
    }
    // PROTOC is a string literal joined to the opening quote at compile time. Each path sits in
    // single quotes for the shell, and session.proto is named relative to --proto_path.
    const auto comando = "'" PROTOC "' --proto_path='" + cartella.string() + "' --descriptor_set_out='" +
                         (cartella / "session.pb").string() + "' session.proto";
    const int esito = std::system(comando.c_str());
    EXPECT_EQ(esito, 0) << comando;
    pb::FileDescriptorSet insieme;
    std::ifstream uscita(cartella / "session.pb", std::ios::binary);
    // The descriptor file is parsed only after protoc exited with 0, and the set must hold exactly
    // one file, the one just compiled.
    const bool letto = esito == 0 && insieme.ParseFromIstream(&uscita) && insieme.file_size() == 1;
    // The directory is removed whether or not reading worked, before the pool is built, since the
    // parsed set already holds everything needed.
    fs::remove_all(cartella);
    if (!letto) return nullptr;
    // BuildFile gives null when the descriptor cannot be built in this pool, and the tests treat
    // that as a failed load.
    return pool.BuildFile(insieme.file(0));
}

// The served text must equal, byte for byte, the SIGNALING_PROTO file named by the build. The
// compiled result is then checked for package, syntax and counts.
TEST(ProtocolloSessione, ServitoUgualeAlFileECompletoDiMessaggiEdEnumerazioni) {
    std::ifstream f(SIGNALING_PROTO, std::ios::binary);
    std::stringstream sorgente;
    sorgente << f.rdbuf();
    EXPECT_EQ(signaling_dev::signaling::session_proto(), sorgente.str());

    pb::DescriptorPool pool;
    const auto* file = carica(pool);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "tolva.session.v1");
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // These counts cover top-level declarations only, so adding or removing a message or enum at
    // file level breaks them.
    EXPECT_EQ(file->message_type_count(), 34);
    EXPECT_EQ(file->enum_type_count(), 4);
}

TEST(ProtocolloSessione, BustaConIMembriEITagDelContratto) {
    pb::DescriptorPool pool;
    ASSERT_NE(carica(pool), nullptr);
    const auto* busta = pool.FindMessageTypeByName("tolva.session.v1.Envelope");
    ASSERT_NE(busta, nullptr);
    ASSERT_EQ(busta->oneof_decl_count(), 1);
    EXPECT_EQ(busta->oneof_decl(0)->name(), "body");

    // 31 entries: tags 1 to 14 and 20 to 36. Because field_count() must equal this size, the
    // envelope has no field at tags 15 to 19 or above 36. Each listed field must carry the given
    // member name and message type and belong to the one oneof.
    const std::map<int, std::pair<std::string, std::string>> attesi = {
        {1, {"hello", "Hello"}},
        {2, {"select_monitor", "SelectMonitor"}},
        {3, {"set_profile", "SetProfile"}},
        {4, {"keyframe_request", "KeyframeRequest"}},
        {5, {"cursor_shape", "CursorShape"}},
        {6, {"cursor_position", "CursorPosition"}},
        {7, {"frame_mark", "FrameMark"}},
        {8, {"stats", "Stats"}},
        {9, {"ping", "Ping"}},
        {10, {"pong", "Pong"}},
        {11, {"bye", "Bye"}},
        {12, {"viewer_size", "ViewerSize"}},
        {13, {"tessera", "Tessera"}},
        {14, {"invalida", "Invalida"}},
        {20, {"mouse_move", "MouseMove"}},
        {21, {"mouse_button", "MouseButton"}},
        {22, {"mouse_wheel", "MouseWheel"}},
        {23, {"key", "Key"}},
        {24, {"text", "Text"}},
        {25, {"sas", "Sas"}},
        {26, {"clipboard_text", "ClipboardText"}},
        {27, {"file_chunk", "FileChunk"}},
        {28, {"file_esito", "FileEsito"}},
        {29, {"file_dal_pc", "FileDalPc"}},
        {30, {"file_chiesto", "FileChiesto"}},
        {31, {"lotto_dal_pc", "LottoDalPc"}},
        {32, {"annulla_lotto", "AnnullaLotto"}},
        {33, {"esegui", "Esegui"}},
        {34, {"pezzo_output", "PezzoOutput"}},
        {35, {"esito_comando", "EsitoComando"}},
        {36, {"annulla_comando", "AnnullaComando"}},
    };
    ASSERT_EQ(busta->field_count(), static_cast<int>(attesi.size()));
    for (const auto& [tag, membro] : attesi) {
        const auto* campo = busta->FindFieldByNumber(tag);
        // Without a field at this tag, the assertion stops the test before the null pointer is
        // dereferenced.
        ASSERT_NE(campo, nullptr) << tag;
        EXPECT_EQ(campo->name(), membro.first) << tag;
        ASSERT_NE(campo->message_type(), nullptr) << tag;
        EXPECT_EQ(campo->message_type()->name(), membro.second) << tag;
        EXPECT_EQ(campo->containing_oneof(), busta->oneof_decl(0)) << tag;
    }
}

TEST(ProtocolloSessione, CampiCheIPeerLeggonoAlBitGiusto) {
    pb::DescriptorPool pool;
    ASSERT_NE(carica(pool), nullptr);
    using T = pb::FieldDescriptor::Type;
    struct Caso {
        const char* messaggio;
        const char* campo;
        int tag;
        T tipo;
    };
    // Types a wrong guess would silently mis-decode on the other side.
    const Caso casi[] = {
        {"CursorPosition", "x", 1, T::TYPE_INT32},     {"Monitor", "x", 3, T::TYPE_INT32},
        {"MouseWheel", "dy", 2, T::TYPE_INT32},        {"FrameMark", "captured_ms", 2, T::TYPE_DOUBLE},
        {"FileChunk", "total_bytes", 3, T::TYPE_UINT64}, {"ClipboardText", "total_bytes", 3, T::TYPE_UINT32},
        {"EsitoComando", "codice", 2, T::TYPE_SINT32}, {"Esegui", "esecuzione", 1, T::TYPE_UINT64},
        {"Hello", "encoders", 8, T::TYPE_ENUM},        {"Pong", "t_agent_ms", 2, T::TYPE_DOUBLE},
    };
    for (const auto& c : casi) {
        // Lookups use the fully qualified name under the file's package. A missing message or
        // field stops the loop, and the failure message names which one.
        const auto* m = pool.FindMessageTypeByName(std::string("tolva.session.v1.") + c.messaggio);
        ASSERT_NE(m, nullptr) << c.messaggio;
        const auto* f = m->FindFieldByName(c.campo);
        ASSERT_NE(f, nullptr) << c.messaggio << "." << c.campo;
        EXPECT_EQ(f->number(), c.tag) << c.messaggio << "." << c.campo;
        EXPECT_EQ(f->type(), c.tipo) << c.messaggio << "." << c.campo;
    }
    // Only the repeated label is checked here, not the number or type of monitors.
    EXPECT_TRUE(pool.FindMessageTypeByName("tolva.session.v1.Hello")->FindFieldByName("monitors")->is_repeated());
    const auto* motivo = pool.FindEnumTypeByName("tolva.session.v1.KeyframeReason");
    ASSERT_NE(motivo, nullptr);
    // Enum values are pinned by number, since that number, not the name, is what travels between
    // peers.
    EXPECT_EQ(motivo->FindValueByName("KEYFRAME_REASON_USER")->number(), 2);
    EXPECT_EQ(pool.FindEnumTypeByName("tolva.session.v1.EncoderKind")->FindValueByName("ENCODER_KIND_MEDIA_FOUNDATION")->number(), 5);
}

}  // namespace
