/*
 * Decodes and encodes UTF-8 one scalar at a time, and builds on that to validate, repair, trim
 * Unicode spaces, count lengths in scalars or UTF-16 units, truncate, convert from UTF-16LE and
 * fold ASCII case. prossimo is the core: it reads one scalar at pos and advances past it. On any
 * malformed input it returns U+FFFD and advances exactly one byte, so every loop built on it makes
 * progress and picks up again at the next byte. Callers must keep pos below s.size().
 */
#include <comune/utf8.hpp>

namespace comune::utf8 {

// Precondition: pos < s.size(), because s[pos] is read unchecked. A stray continuation byte or a
// lead byte of 0xF8 and above is rejected here. For example, "\xC0\x80" decodes to 0, which is
// below minimo 0x80, so it yields U+FFFD. The lone 0x80 that follows then yields a second U+FFFD.
char32_t prossimo(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int lunghezza = 0;
    char32_t c = 0;
    char32_t minimo = 0;
    if ((b0 & 0xE0) == 0xC0) {
        lunghezza = 2, c = b0 & 0x1F, minimo = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        lunghezza = 3, c = b0 & 0x0F, minimo = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        lunghezza = 4, c = b0 & 0x07, minimo = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // A sequence cut short by the end of the string also yields U+FFFD.
    if (pos + lunghezza > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (int i = 1; i < lunghezza; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // This rejects overlong forms, values above the Unicode range, and UTF-16 surrogate values.
    if (c < minimo || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += lunghezza;
    return c;
}

// Writes 1 to 4 bytes depending on the range of c. For example, 0xE9 becomes 0xC3 0xA9: 0xC0 |
// (0xE9 >> 6), then 0x80 | 0x29.
void accoda(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool valido(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t prima = pos;
        if (prossimo(s, pos) == 0xFFFD) {
            // A literal U+FFFD is three bytes; a replacement for a bad byte advances one.
            if (pos - prima != 3) return false;
        }
    }
    return true;
}

// Every bad byte becomes the three-byte U+FFFD, so the output can end up longer than the reserved
// size.
std::string ripulito(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) accoda(out, prossimo(s, pos));
    return out;
}

// The code points above 0x7F can only match after decoding, which is why the trimming functions
// decode rather than test single bytes.
bool spazio_bianco(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// An all-space input gives an empty view. Bad bytes decode to U+FFFD, which is not in the set, so
// they count as non-space and are kept.
std::string_view taglia_spazi_fine(std::string_view s) {
    // Walk forward so that multi-byte spaces are decoded correctly; remember the last non-space end.
    std::size_t pos = 0, fine = 0;
    while (pos < s.size()) {
        const char32_t c = prossimo(s, pos);
        if (!spazio_bianco(c)) fine = pos;
    }
    return s.substr(0, fine);
}

std::string_view taglia_spazi(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // prossimo advances a copy, so pos stops before the first non-space instead of consuming
        // it.
        std::size_t dopo = pos;
        if (!spazio_bianco(prossimo(s, dopo))) break;
        pos = dopo;
    }
    return taglia_spazi_fine(s.substr(pos));
}

std::size_t lunghezza_scalari(std::string_view s) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) prossimo(s, pos), ++n;
    return n;
}

std::size_t lunghezza_utf16(std::string_view s) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) n += prossimo(s, pos) >= 0x10000 ? 2 : 1;
    return n;
}

// n counts scalars, not bytes, so the cut never splits a multi-byte sequence. marca is added only
// when something was cut off; with n = 0 and a non-empty s, the result is marca alone.
std::string taglia_caratteri(std::string_view s, std::size_t n, std::string_view marca) {
    std::size_t pos = 0, contati = 0;
    while (pos < s.size() && contati < n) prossimo(s, pos), ++contati;
    std::string out(s.substr(0, pos));
    if (pos < s.size()) out += marca;
    return out;
}

std::string da_utf16le(std::string_view b) {
    std::string out;
    const auto unita = [&](std::size_t i) -> char32_t {
        return static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    };
    // A trailing odd byte is ignored, because the loop needs both bytes of a unit.
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        char32_t u = unita(i);
        // i + 3 < size ensures both bytes of the next unit exist. For example, D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size() && unita(i + 2) >= 0xDC00 && unita(i + 2) <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (unita(i + 2) - 0xDC00);
            i += 2;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        accoda(out, u);
    }
    return out;
}

// Only ASCII letters change; bytes 0x80 and above are left alone, so multi-byte UTF-8 passes
// through intact.
std::string minuscole_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool uguali_ascii_senza_maiuscole(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

}  // namespace comune::utf8
