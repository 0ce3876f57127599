/*
 * Tests keyboard capture: X11 key codes are mapped to a scancode with an extended flag and packed
 * into a wparam value. The value goes to the callback registered with aggancia and is rendered as
 * JSON. Capture is global state. procedura_aggancio forwards a key only when capture is on, the
 * window is in front and the key was not injected. Held keys are tracked so that rilascia_tasti,
 * or turning capture off, sends each one's key-up once.
 */
#include <tolva_darevuv/tastiera.hpp>

#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tolva_darevuv;

// X11 key codes are evdev codes plus 8.
constexpr unsigned A = 30 + 8, CTRL_DESTRO = 97 + 8, WIN_SINISTRO = 125 + 8;

class Tastiera : public ::testing::Test {
protected:
    // Turning capture off may post key-ups for keys still held from an earlier test, so posti_ is
    // cleared after it to start each test empty.
    void SetUp() override {
        tastiera::aggancia([this](std::uint32_t w) { posti_.push_back(w); });
        tastiera::imposta_cattura(false);
        posti_.clear();
    }
    // Converts every posted wparam to its JSON text and drains the list, so each call sees only
    // what was posted since the last one.
    std::vector<std::string> testi() {
        std::vector<std::string> t;
        for (auto w : posti_) t.push_back(tastiera::json_da_wparam(w));
        posti_.clear();
        return t;
    }
    std::vector<std::uint32_t> posti_;
};

TEST_F(Tastiera, CodiciDiScansione) {
    EXPECT_EQ(tastiera::da_keycode(A)->scancode, 30);
    EXPECT_FALSE(tastiera::da_keycode(A)->esteso);
    EXPECT_EQ(tastiera::da_keycode(CTRL_DESTRO)->scancode, 29);
    EXPECT_TRUE(tastiera::da_keycode(CTRL_DESTRO)->esteso);
    EXPECT_EQ(tastiera::da_keycode(WIN_SINISTRO)->scancode, 0x5B);
    // F13, F23 and F24 (evdev 183, 193, 194): F24 is not the next code after F23.
    EXPECT_EQ(tastiera::da_keycode(183 + 8)->scancode, 0x64);
    EXPECT_EQ(tastiera::da_keycode(193 + 8)->scancode, 0x6E);
    EXPECT_EQ(tastiera::da_keycode(194 + 8)->scancode, 0x76);
    EXPECT_FALSE(tastiera::da_keycode(194 + 8)->esteso);
    // Keycode 0 and keycode 8, which is evdev 0, have no mapping and return an empty result.
    EXPECT_FALSE(tastiera::da_keycode(0));
    EXPECT_FALSE(tastiera::da_keycode(8));
    EXPECT_EQ(tastiera::json_tasto(30, false, true), R"({"tasto":{"esteso":false,"giu":true,"scancode":30}})");
    // Packs scancode, extended flag at bit 8 and key-down at bit 9: 29 | 256 | 512 = 797.
    EXPECT_EQ(tastiera::wparam(29, true, true), 29u | 1u << 8 | 1u << 9);
}

TEST_F(Tastiera, SiCatturaSoloConCatturaAccesaFinestraDavantiETastoVero) {
    struct Caso {
        bool cattura, davanti, iniettato;
        unsigned keycode;
        bool preso;
    };
    // Each case turns off one condition at a time: capture off, window not in front, injected key,
    // keycode 0 and keycode 300 beyond the table. Only the first case is taken, and only a taken
    // key posts exactly one value.
    const Caso casi[] = {
        {true, true, false, A, true},       {false, true, false, A, false}, {true, false, false, A, false},
        {true, true, true, A, false},       {true, true, false, 0, false},  {true, true, false, 300, false},
    };
    for (const auto& c : casi) {
        tastiera::imposta_cattura(c.cattura);
        posti_.clear();
        EXPECT_EQ(tastiera::procedura_aggancio({c.keycode, true, c.iniettato, c.davanti}), c.preso) << c.keycode;
        EXPECT_EQ(posti_.size(), c.preso ? 1u : 0u);
        tastiera::imposta_cattura(false);
    }
}

TEST_F(Tastiera, ITastiTenutiSiRilascianoInOrdineUnaVolta) {
    tastiera::imposta_cattura(true);
    ASSERT_TRUE(tastiera::procedura_aggancio({A, true, false, true}));
    // The auto-repeated press of A is still consumed, but A is recorded as held only once.
    ASSERT_TRUE(tastiera::procedura_aggancio({A, true, false, true}));  // auto-repeat
    ASSERT_TRUE(tastiera::procedura_aggancio({CTRL_DESTRO, true, false, true}));
    testi();
    // Key-ups come out in reverse press order, right Ctrl before A, with one key-up per key
    // despite the repeat.
    tastiera::rilascia_tasti();
    EXPECT_EQ(testi(), (std::vector<std::string>{R"({"tasto":{"esteso":true,"giu":false,"scancode":29}})",
                                                 R"({"tasto":{"esteso":false,"giu":false,"scancode":30}})"}));
    // Loss of activity leaves capture on.
    EXPECT_TRUE(tastiera::CATTURA_ATTIVA.load());
    ASSERT_TRUE(tastiera::procedura_aggancio({A, true, false, true}));
    testi();
    // Turning capture off releases the held A; the second call finds nothing held and posts
    // nothing more.
    tastiera::imposta_cattura(false);
    tastiera::imposta_cattura(false);
    EXPECT_EQ(testi(), std::vector<std::string>{R"({"tasto":{"esteso":false,"giu":false,"scancode":30}})"});
    EXPECT_TRUE(tastiera::tenuti().empty());
}

}  // namespace
