#pragma once
// UTF-8 text helpers: values from outside are measured and cut in characters, never bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace comune::utf8 {

// Decodes the scalar value at `pos`, advancing it; invalid bytes decode as U+FFFD, one byte each.
char32_t prossimo(std::string_view s, std::size_t& pos);
void accoda(std::string& out, char32_t c);

bool valido(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string ripulito(std::string_view s);

// Unicode White_Space property.
bool spazio_bianco(char32_t c);
std::string_view taglia_spazi(std::string_view s);
std::string_view taglia_spazi_fine(std::string_view s);

std::size_t lunghezza_scalari(std::string_view s);
std::size_t lunghezza_utf16(std::string_view s);

// The first `n` characters; `marca` is appended only when something was cut.
std::string taglia_caratteri(std::string_view s, std::size_t n, std::string_view marca = {});

// UTF-16LE bytes (no byte-order mark) to UTF-8; unpaired surrogates become U+FFFD, an odd last byte is dropped.
std::string da_utf16le(std::string_view byte);

// Case-insensitive comparison of ASCII letters only; every other byte must match.
bool uguali_ascii_senza_maiuscole(std::string_view a, std::string_view b);
// The text with its ASCII capitals lowered; every other byte as it was.
std::string minuscole_ascii(std::string_view s);

}  // namespace comune::utf8
