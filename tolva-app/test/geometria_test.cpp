/*
 * Tests for the window geometry helpers: the default size and position derived from a screen,
 * fitting a saved geometry back onto a screen, and reading and writing that geometry as a JSON
 * file. The pure functions are checked against tables of worked cases. The file tests share a
 * fixture that gives each test its own fresh temporary folder. Each read returns a geometry plus
 * an optional warning: the default without a warning for a missing file, and the default with a
 * warning whose wording separates malformed content from content that cannot be read at all.
 */
#include <tolva_darevuv/geometria.hpp>

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "banco.hpp"

namespace {

using namespace tolva_darevuv::finestra;
namespace fs = std::filesystem;

// Reference screen for most cases: origin 0,0, 1920 by 1080.
constexpr Schermo FULL_HD{0, 0, 1920, 1080};

// The default is 1180 by 760, centred: (1920-1180)/2 = 370 and (1080-760)/2 = 160. On 1024 by 768
// the width shrinks to the screen and y = (768-760)/2 = 4. On 800 by 600 the height shrinks to
// 600, but the width stays at 860, wider than the screen, so centring gives (800-860)/2 = -30.
TEST(Geometria, MisuraDiDifetto) {
    EXPECT_EQ(geometria_di_difetto(FULL_HD), (Geometria{370, 160, 1180, 760, false}));
    EXPECT_EQ(geometria_di_difetto({0, 0, 1024, 768}), (Geometria{0, 4, 1024, 760, false}));
    EXPECT_EQ(geometria_di_difetto({0, 0, 800, 600}), (Geometria{-30, 0, 860, 600, false}));
    EXPECT_EQ(descrivi(geometria_di_difetto(FULL_HD)),
              "Geometria { x: 370, y: 160, larghezza: 1180, altezza: 760, massimizzata: false }");
}

// Each pair is saved geometry then expected result. The expectations imply a minimum of 860 by 580
// and a cap at the screen size. A window may hang off the left, right or bottom edge, but 80 px
// always stays on screen: 1920-80 = 1840, and -(1180-80) = -1100. The top edge never goes above 0.
// The INT32_MIN/INT32_MAX row checks that extreme values are clamped without overflow: the width
// is capped to 1920, so x becomes -1840.
TEST(Geometria, UnaMisuraSalvataSiAdattaAlloSchermo) {
    const std::pair<Geometria, Geometria> casi[] = {
        {{100, 100, 900, 600, false}, {100, 100, 900, 600, false}},
        {{100, 100, 500, 300, true}, {100, 100, 860, 580, true}},
        {{0, 0, 5000, 3000, false}, {0, 0, 1920, 1080, false}},
        {{5000, 100, 900, 600, false}, {1840, 100, 900, 600, false}},
        {{-3000, 100, 1180, 760, false}, {-1100, 100, 1180, 760, false}},
        {{100, -500, 900, 600, false}, {100, 0, 900, 600, false}},
        {{100, 3000, 900, 600, false}, {100, 1000, 900, 600, false}},
        {{INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, false}, {-1840, 1000, 1920, 580, false}},
    };
    for (const auto& [salvata, attesa] : casi) EXPECT_EQ(adatta(salvata, FULL_HD), attesa) << descrivi(salvata);
}

// Each test gets its own folder under the system temp directory, removed with everything in it
// afterwards.
class FileGeometria : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX of this buffer in place, so the string must be
        // writable and must end in exactly those six characters.
        std::string modello = (fs::temp_directory_path() / "geometria-XXXXXX").string();
        cartella_ = ::mkdtemp(modello.data());
    }
    void TearDown() override { fs::remove_all(cartella_); }
    fs::path file() const { return cartella_ / "finestra.json"; }
    fs::path cartella_;
};

TEST_F(FileGeometria, FileMancanteDaIlDifettoSenzaAvviso) {
    auto l = leggi_geometria(file(), FULL_HD);
    EXPECT_EQ(l.geometria, geometria_di_difetto(FULL_HD));
    EXPECT_FALSE(l.avviso);
}

// Each text must be rejected as a whole, not partly used. The cases are: empty, a UTF-8 byte order
// mark, a missing altezza, a duplicated key, a fractional number, 2147483648 (one past the int32
// range), massimizzata as a number, trailing text after the object, and an array of only three
// numbers.
TEST_F(FileGeometria, FileStortiDannoIlDifettoEUnAvviso) {
    for (std::string_view testo : {"", "\xEF\xBB\xBF{\"x\":1,\"y\":1,\"larghezza\":900,\"altezza\":600}",
                                   R"({"x":1,"y":1,"larghezza":900})", R"({"x":1,"x":2,"y":1,"larghezza":900,"altezza":600})",
                                   R"({"x":1.5,"y":1,"larghezza":900,"altezza":600})",
                                   R"({"x":2147483648,"y":1,"larghezza":900,"altezza":600})",
                                   R"({"x":1,"y":1,"larghezza":900,"altezza":600,"massimizzata":1})",
                                   R"({"x":1,"y":1,"larghezza":900,"altezza":600} x)", "[1,2,3]"}) {
        banco::scrivi(file(), testo);
        auto l = leggi_geometria(file(), FULL_HD);
        EXPECT_EQ(l.geometria, geometria_di_difetto(FULL_HD)) << testo;
        ASSERT_TRUE(l.avviso) << testo;
        EXPECT_TRUE(l.avviso->starts_with(file().string() + " non si capisce (")) << *l.avviso;
        EXPECT_TRUE(l.avviso->ends_with("): uso la misura di difetto")) << *l.avviso;
    }
}

// Two shapes are accepted: an array of four numbers with an optional fifth boolean, and an object
// with the keys in any order, surrounded by whitespace, with unknown keys ignored even when they
// nest a key named like a real one.
TEST_F(FileGeometria, FormeAccettate) {
    const std::pair<std::string_view, Geometria> casi[] = {
        {"[100, 100, 900, 600]", {100, 100, 900, 600, false}},
        {"[100, 100, 900, 600, true]", {100, 100, 900, 600, true}},
        {R"( {"altezza":600,"larghezza":900,"y":100,"x":100,"altro":{"x":1}} )", {100, 100, 900, 600, false}},
    };
    for (const auto& [testo, attesa] : casi) {
        banco::scrivi(file(), testo);
        auto l = leggi_geometria(file(), FULL_HD);
        EXPECT_EQ(l.geometria, attesa) << testo;
        EXPECT_FALSE(l.avviso) << testo;
    }
}

// Saving creates the missing parent folder "nuova". The output is fixed: two-space indent, keys in
// this order, no trailing newline. Reading it back must give an equal geometry.
TEST_F(FileGeometria, SalvataggioNelFormatoFissoERilettura) {
    const Geometria g{370, 160, 1180, 760, true};
    ASSERT_TRUE(salva_geometria(cartella_ / "nuova" / "finestra.json", g));
    EXPECT_EQ(banco::leggi(cartella_ / "nuova" / "finestra.json"),
              "{\n  \"x\": 370,\n  \"y\": 160,\n  \"larghezza\": 1180,\n  \"altezza\": 760,\n  \"massimizzata\": true\n}");
    EXPECT_EQ(leggi_geometria(cartella_ / "nuova" / "finestra.json", FULL_HD).geometria, g);
    // A folder that cannot be made: the error, nothing else.
    banco::scrivi(cartella_ / "file", "x");
    EXPECT_FALSE(salva_geometria(cartella_ / "file" / "finestra.json", g));
}

// What cannot be a saved geometry: the default with a warning, at once, without reading it whole.
// At the close the same name is refused, never waited on.
TEST_F(FileGeometria, FileOstiliNonFannoAspettareNeCrescere) {
    using banco::Ostile;
    // Reading runs inside banco::senza_attese. Memory growth is bounded at 64 MiB against a
    // one-gigabyte file. These cases report "non si legge" rather than the "non si capisce" used
    // for malformed content.
    for (const Ostile o : {Ostile::Fifo, Ostile::Cartella, Ostile::UnGiga}) {
        SCOPED_TRACE(banco::nome_ostile(o));
        banco::prepara_ostile(file(), o);
        const long prima = banco::picco_mib();
        const auto l = banco::senza_attese(file(), [&] { return leggi_geometria(file(), FULL_HD); });
        EXPECT_LT(banco::picco_mib() - prima, 64);
        EXPECT_EQ(l.geometria, geometria_di_difetto(FULL_HD));
        ASSERT_TRUE(l.avviso);
        EXPECT_TRUE(l.avviso->starts_with(file().string() + " non si legge (")) << *l.avviso;
        EXPECT_TRUE(l.avviso->ends_with("): uso la misura di difetto")) << *l.avviso;
        // Saving over a FIFO must report failure, and the FIFO must still be there afterwards
        // rather than replaced by a regular file.
        if (o == Ostile::Fifo) {
            EXPECT_FALSE(banco::senza_attese(file(), [&] { return salva_geometria(file(), {1, 2, 900, 600, false}); }));
            EXPECT_TRUE(fs::is_fifo(file()));
        }
    }
}

}  // namespace
