/*
 * Checks the UTF-8 helpers of comune: trimming Unicode white space, length in scalars and in
 * UTF-16 units, cutting to a number of characters, ASCII-only case folding, validation and repair,
 * and decoding UTF-16LE bytes.
 */
#include <gtest/gtest.h>

#include <comune/utf8.hpp>

namespace u = comune::utf8;

TEST(Utf8, SpaziBianchiUnicodeAiDueLati) {
    EXPECT_EQ(u::taglia_spazi("  \t ciao mondo \n"), "ciao mondo");
    // U+00A0, U+2003 (em space), U+3000 (ideographic space) are White_Space; U+200B is not.
    EXPECT_EQ(u::taglia_spazi("\u00A0\u2003x\u3000"), "x");
    EXPECT_EQ(u::taglia_spazi("\u200Bx"), "\u200Bx");
    // U+2028 counts as white space, so a text made only of it and spaces trims to empty.
    EXPECT_EQ(u::taglia_spazi(" \u2028 "), "");
    // Only the end is trimmed; the leading spaces stay.
    EXPECT_EQ(u::taglia_spazi_fine("  a  "), "  a");
}

TEST(Utf8, LunghezzeInScalariEInUnitaUtf16) {
    EXPECT_EQ(u::lunghezza_scalari("perché"), 6u);
    EXPECT_EQ(u::lunghezza_utf16("perché"), 6u);
    EXPECT_EQ(u::lunghezza_scalari("a😀"), 2u);
    // The emoji lies outside the Basic Multilingual Plane: one scalar, but two UTF-16 units as a
    // surrogate pair, so 1 + 2 = 3.
    EXPECT_EQ(u::lunghezza_utf16("a😀"), 3u);
}

TEST(Utf8, TaglioInCaratteriConMarcaSoloSeTaglia) {
    EXPECT_EQ(u::taglia_caratteri("èèèè", 2, "…"), "èè…");
    // The marker is added only when characters are cut; a text already at the limit comes back
    // unchanged.
    EXPECT_EQ(u::taglia_caratteri("èè", 2, "…"), "èè");
    EXPECT_EQ(u::taglia_caratteri("abc", 0), "");
}

TEST(Utf8, ConfrontoAsciiSenzaMaiuscole) {
    EXPECT_TRUE(u::uguali_ascii_senza_maiuscole("TOLVA darevuv", "Tolva Darevuv"));
    EXPECT_FALSE(u::uguali_ascii_senza_maiuscole("Tolva Darevuv ", "Tolva Darevuv"));
    // Only ASCII letters are folded, so É and é stay different.
    EXPECT_FALSE(u::uguali_ascii_senza_maiuscole("É", "é"));
    // Only A to Z change; É and the neighbours of the letter ranges in ASCII ('@', '[', '`') stay
    // as they are.
    EXPECT_EQ(u::minuscole_ascii("C:\\Program Files\\ÉTÉ-Z@[`"), "c:\\program files\\ÉtÉ-z@[`");
}

TEST(Utf8, SequenzeNonValide) {
    EXPECT_TRUE(u::valido("perché \uFFFD"));
    EXPECT_FALSE(u::valido("\xC3"));
    EXPECT_FALSE(u::valido("\xED\xA0\x80"));  // a lone surrogate
    // The invalid byte becomes U+FFFD and the valid bytes around it are kept.
    EXPECT_EQ(u::ripulito("a\xFF" "b"), "a\uFFFD" "b");
}

TEST(Utf8, DaUtf16le) {
    EXPECT_EQ(u::da_utf16le(std::string("a\0\xE8\0", 4)), "aè");
    EXPECT_EQ(u::da_utf16le(std::string("\x3D\xD8\x00\xDE", 4)), "😀");
    EXPECT_EQ(u::da_utf16le(std::string("\x3D\xD8" "a\0", 4)), "\uFFFD" "a");  // a lone high surrogate
    // A final byte with no partner is dropped rather than replaced.
    EXPECT_EQ(u::da_utf16le(std::string("a\0b", 3)), "a");                    // an odd last byte
}
