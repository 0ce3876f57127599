/*
 * Renders a self-contained HTML page, shown when the network service cannot be reached, and makes
 * the random key that page carries. `pagina` takes a copy of the template from `modello`, which
 * rewrites every line ending as CRLF only once. It then HTML-escapes the address, reason, version
 * and key and writes each into its placeholder. `nuova_chiave` joins two SipHash-1-3 digests. Each
 * digest covers a counter, the process id and the wall-clock time, and is keyed by a per-thread
 * random pair. The page's script posts each button press, or a reload key, to the host webview
 * together with that key.
 */
#include <tolva_darevuv/ripiego.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <piattaforma/ambiente.hpp>

namespace tolva_darevuv::ripiego {

namespace {

// The template has four placeholders, `%%INDIRIZZO%%`, `%%MOTIVO%%`, `%%VERSIONE%%` and
// `%%CHIAVE%%`, and `pagina` fills each of them. The key lands inside a JavaScript string literal,
// and `nuova_chiave` only produces hex digits, so escaping leaves it unchanged.
constexpr std::string_view MODELLO_RIPIEGO = R"HTML(<!doctype html>
<html lang="it">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<title>Tolva Darevuv</title>
<!--
  Questa pagina vive dentro il programma e non chiede niente alla rete: niente font, immagini o
  script da fuori. I colori sono copiati a mano dai gettoni di design del prodotto; il logo non si
  disegna (e' un'immagine e non si ridisegna). I quattro segnaposto li riempie il programma; i due
  testi che vengono da fuori, indirizzo e motivo, entrano dopo l'escape HTML.
-->
<style>
:root {
  --bosco: #0e321f;
  --darevuv: #6ba739;
  --tolva: #fcca05;
  --carta: #ffffff;
  --sfondo: #f6f8f5;
  --testo: #15201a;
  --tenue: #5b6b61;
  --linea: #dce5de;
  --primario: #0e321f;
  --primario-testo: #ffffff;
  --anello: #356b20;
  --ombra: 0 1px 2px rgb(14 50 31 / 0.06), 0 8px 24px rgb(14 50 31 / 0.08);
}
@media (prefers-color-scheme: dark) {
  :root {
    --carta: #10291b;
    --sfondo: #0b2216;
    --testo: #eaf2ec;
    --tenue: #9fb1a6;
    --linea: #1e3a2a;
    --primario: #6ba739;
    --primario-testo: #0b2216;
    --anello: #6ba739;
    --ombra: 0 1px 2px rgb(0 0 0 / 0.4), 0 8px 24px rgb(0 0 0 / 0.45);
  }
}
*, *::before, *::after { box-sizing: border-box; }
html, body { height: 100%; }
body {
  margin: 0;
  padding: 24px;
  display: grid;
  place-items: center;
  background: var(--sfondo);
  color: var(--testo);
  font: 400 16px/1.55 "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif;
  user-select: none;
  -webkit-user-select: none;
}
main {
  width: 100%;
  max-width: 560px;
  background: var(--carta);
  border: 1px solid var(--linea);
  border-radius: 16px;
  box-shadow: var(--ombra);
  padding: 32px;
}
.occhiello {
  margin: 0 0 18px;
  font-size: 12px;
  font-weight: 600;
  letter-spacing: 0.14em;
  text-transform: uppercase;
  color: var(--tenue);
}
.occhiello span { color: var(--tolva); }
h1 {
  margin: 0 0 12px;
  font-size: 24px;
  line-height: 1.25;
  font-weight: 650;
  letter-spacing: -0.01em;
}
p { margin: 0 0 12px; color: var(--tenue); }
p.forte { color: var(--testo); }
code.indirizzo {
  display: block;
  margin: 18px 0 22px;
  padding: 10px 12px;
  border: 1px solid var(--linea);
  border-radius: 10px;
  background: var(--sfondo);
  font-family: "Cascadia Mono", Consolas, ui-monospace, monospace;
  font-size: 13px;
  color: var(--testo);
  overflow-wrap: anywhere;
  user-select: text;
  -webkit-user-select: text;
}
.pulsanti { display: flex; flex-wrap: wrap; gap: 10px; margin-top: 4px; }
button {
  font: inherit;
  font-weight: 600;
  padding: 10px 18px;
  border-radius: 10px;
  border: 1px solid transparent;
  cursor: pointer;
  transition: filter 0.12s, background-color 0.12s;
}
@media (prefers-reduced-motion: reduce) { button { transition: none; } }
button:focus-visible { outline: 2px solid var(--anello); outline-offset: 2px; }
.primario { background: var(--primario); color: var(--primario-testo); }
.primario:hover { filter: brightness(1.12); }
.secondario { background: transparent; color: var(--testo); border-color: var(--linea); }
.secondario:hover { background: var(--sfondo); }
footer {
  margin-top: 26px;
  padding-top: 16px;
  border-top: 1px solid var(--linea);
  font-size: 12.5px;
  color: var(--tenue);
}
footer .motivo {
  font-family: "Cascadia Mono", Consolas, ui-monospace, monospace;
  user-select: text;
  -webkit-user-select: text;
}
</style>
</head>
<body>
<main>
<p class="occhiello">Tolva<span>&nbsp;/&nbsp;</span>Darevuv</p>
<h1>Non riesco a raggiungere Tolva Darevuv</h1>
<p class="forte">L&rsquo;applicazione si apre, ma il servizio in rete non risponde: senza di lui
non si pu&ograve; entrare e non si vedono i computer collegati.</p>
<code class="indirizzo">%%INDIRIZZO%%</code>
<p>Controlla il collegamento a internet. Se la rete c&rsquo;&egrave; e l&rsquo;errore resta,
il servizio &egrave; momentaneamente fuori uso: il computer intanto resta
raggiungibile da chi lo ha gi&agrave; collegato.</p>
<div class="pulsanti">
<button type="button" class="primario" id="riprova" autofocus>Riprova</button>
<button type="button" class="secondario" id="registri">Apri i registri</button>
</div>
<footer>Tolva Darevuv %%VERSIONE%% &mdash; <span class="motivo">%%MOTIVO%%</span></footer>
</main>
<script>
(function () {
  "use strict";
  // La chiave torna indietro in ogni messaggio: cosi' la finestra riconosce la pagina che ha
  // appena scritto da qualunque altro documento. Vale per due richieste sole, e il collegamento
  // del computer non e' tra quelle.
  var CHIAVE = "%%CHIAVE%%";
  function chiedi(metodo) {
    if (!window.chrome || !window.chrome.webview) return;
    window.chrome.webview.postMessage({ metodo: metodo, chiave: CHIAVE });
  }
  var riprova = document.getElementById("riprova");
  riprova.addEventListener("click", function () {
    riprova.disabled = true;
    riprova.textContent = "Riprovo\u2026";
    chiedi("riprova");
  });
  document.getElementById("registri").addEventListener("click", function () {
    chiedi("apriRegistri");
  });
  // Ricaricare questo documento darebbe una pagina vuota: il tasto riprova l'indirizzo vero.
  window.addEventListener("keydown", function (e) {
    var r = e.key === "r" || e.key === "R";
    if (e.key === "F5" || (r && (e.ctrlKey || e.metaKey))) {
      e.preventDefault();
      chiedi("riprova");
    }
  });
})();
</script>
</body>
</html>
)HTML";

// The next search starts just past the inserted text, so a replacement that contains the pattern
// is not expanded again. Replacing "%%A%%" with "x%%A%%" in "%%A%%" stops after one pass and gives
// "x%%A%%".
void sostituisci_tutti(std::string& testo, std::string_view da, std::string_view con) {
    for (std::size_t pos = testo.find(da); pos != std::string::npos; pos = testo.find(da, pos + con.size()))
        testo.replace(pos, da.size(), con);
}

// Callers pass 13, 16, 17, 21 or 32. `b` must stay within 1–63, because shifting a 64-bit value by
// 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Holds the four-word SipHash state. `giro` is one SipRound: add, rotate and XOR across the two
// pairs of words, in a fixed order that the digest depends on.
struct Stato {
    std::uint64_t v0, v1, v2, v3;
    void giro() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

// Reads 8 bytes as a little-endian word whatever the host byte order, so the digest is the same on
// any machine. Bytes 01 00 00 00 00 00 00 00 give 1. `p` must have 8 readable bytes.
std::uint64_t le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Two words drawn once per thread from the system's generator; every hasher takes the pair and
// moves the first word on.
thread_local std::array<std::uint64_t, 2> chiavi_filo = [] {
    // Zero-initialised so that, if `RAND_bytes` fails, both words are then set explicitly rather
    // than left indeterminate.
    std::array<std::uint64_t, 2> k{};
    // `RAND_bytes` returns 1 on success. On any other result the pair falls back to steady-clock
    // ticks, plus a stack address XORed with the process id.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), sizeof k) != 1) {
        k[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        k[1] = reinterpret_cast<std::uintptr_t>(&k) ^ piattaforma::ambiente::pid_corrente();
    }
    return k;
}();

// Builds a 28-byte message: bytes 0–7 hold `i` little-endian, bytes 8–11 the process id, and bytes
// 12–27 the wall-clock nanoseconds. It hashes the message and prints the digest as exactly 16
// lowercase hex digits; a digest of 0xab becomes "00000000000000ab".
std::string parte(std::uint64_t i) {
    unsigned char messaggio[28]{};
    for (int b = 0; b < 8; ++b) messaggio[b] = static_cast<unsigned char>(i >> (8 * b));
    const auto pid = static_cast<std::uint32_t>(piattaforma::ambiente::pid_corrente());
    for (int b = 0; b < 4; ++b) messaggio[8 + b] = static_cast<unsigned char>(pid >> (8 * b));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A negative count, meaning a clock set before the epoch, is written as zero. The count fits
    // in 64 bits, so bytes 20–27 are always zero.
    const unsigned __int128 tempo = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
    for (int b = 0; b < 16; ++b) messaggio[12 + b] = static_cast<unsigned char>(tempo >> (8 * b));
    // Post-increment gives every call in this thread a different key word, so two calls within the
    // same nanosecond still differ.
    const auto k0 = chiavi_filo[0]++;
    const auto k1 = chiavi_filo[1];
    return fmt::format("{:016x}", siphash13(k0, k1, std::string_view(reinterpret_cast<const char*>(messaggio), 28)));
}

}  // namespace

// Absorbs each full 8-byte block with one round, then a final block, then three finishing rounds.
// The final block puts the length modulo 256 in its top byte and the leftover bytes in its low
// bytes. For the 28 bytes from `parte`: 3 full blocks, then a last block of 4 bytes with 28 in its
// top byte. An empty message gives `pieni` 0 and a final block of 0.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view messaggio) {
    Stato s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(messaggio.data());
    const std::size_t n = messaggio.size();
    const std::size_t pieni = n / 8 * 8;
    for (std::size_t i = 0; i < pieni; i += 8) {
        const auto m = le64(p + i);
        s.v3 ^= m;
        s.giro();
        s.v0 ^= m;
    }
    std::uint64_t ultimo = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t i = 0; i < n - pieni; ++i) ultimo |= static_cast<std::uint64_t>(p[pieni + i]) << (8 * i);
    s.v3 ^= ultimo;
    s.giro();
    s.v0 ^= ultimo;
    // Flipping the low byte of v2 starts the finishing rounds; the digest is the XOR of all four
    // state words.
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) s.giro();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Builds the CRLF copy once; initialising the function-local static is thread-safe in C++11 and
// later. New lines in a raw string literal are plain LF, so each LF gets a CR inserted before it.
// The reference points at that static, and callers copy from it.
const std::string& modello() {
    static const std::string testo = [] {
        std::string crlf;
        for (char c : MODELLO_RIPIEGO) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        return crlf;
    }();
    return testo;
}

// Gives 32 hex digits. The two halves hash different counters, and the thread's key word also
// moves on between them.
std::string nuova_chiave() { return parte(0) + parte(1); }

// Replaces the five characters that HTML treats as markup or attribute delimiters and copies every
// other byte, UTF-8 included, as is. So "a<b" becomes "a&lt;b". `reserve` covers only the
// unescaped length; the string grows as entities are added.
std::string escape_html(std::string_view testo) {
    std::string fuori;
    fuori.reserve(testo.size());
    for (char c : testo) {
        switch (c) {
            case '&': fuori += "&amp;"; break;
            case '<': fuori += "&lt;"; break;
            case '>': fuori += "&gt;"; break;
            case '"': fuori += "&quot;"; break;
            case '\'': fuori += "&#39;"; break;
            default: fuori += c;
        }
    }
    return fuori;
}

// Each value is escaped before it goes in, so `<`, `&` or quotes in the address or reason show as
// text instead of becoming markup. Every occurrence of each placeholder is replaced.
std::string pagina(std::string_view indirizzo, std::string_view motivo, std::string_view versione,
                   std::string_view chiave) {
    std::string testo = modello();
    sostituisci_tutti(testo, "%%INDIRIZZO%%", escape_html(indirizzo));
    sostituisci_tutti(testo, "%%MOTIVO%%", escape_html(motivo));
    sostituisci_tutti(testo, "%%VERSIONE%%", escape_html(versione));
    sostituisci_tutti(testo, "%%CHIAVE%%", escape_html(chiave));
    return testo;
}

}  // namespace tolva_darevuv::ripiego
