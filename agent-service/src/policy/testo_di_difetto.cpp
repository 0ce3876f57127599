/*
 * Holds the factory text of the policy file and the code that restores it, recognises untouched
 * factory copies, upgrades them and rewrites their top-level mode line. The text is converted to
 * CR LF at compile time; impronta_testo hashes a copy without BOM and with CR LF folded to LF, so
 * digests ignore line endings. aggiorna_se_di_fabbrica neutralises the user's mode by setting it
 * to the factory one, matches the digest against IMPRONTE_PRECEDENTI and writes the new text
 * carrying the user's mode over. sostituisci_modo edits the mode line as text and modo_in_cima
 * checks the result with a real TOML parse. Every public writer takes one process-wide mutex and
 * then calls the non-locking helpers, which must never lock it again.
 */
#include <tolva_agent/policy/testo_di_difetto.hpp>

#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <toml++/toml.h>

#include <comune/errore_os.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/file.hpp>

#include <tolva_agent/policy/contesti.hpp>

namespace tolva_agent::policy {

namespace fs = std::filesystem;

namespace {

// Written with LF here; the file carries CR LF, as Notepad expects.
constexpr std::string_view SORGENTE = R"(# ==============================================================================
#  Tolva Darevuv - policy di questo PC
# ==============================================================================
#
# Questo file decide come si comporta tolva-agent su questo computer: chi deve
# dare il permesso prima che un tecnico veda lo schermo, che cosa il tecnico
# puo' fare durante la sessione, dove si trova il cloud e come arrivano gli
# aggiornamenti.
#
# Lo legge il servizio tolva-agent a ogni avvio. Dopo una modifica riavviare il
# servizio "tolva-agent" (da services.msc o con "sc stop" e "sc start").
#
# Regole per chi lo modifica:
#   - il file e' in formato TOML e va salvato in UTF-8;
#   - le righe che iniziano con "#" sono commenti e si possono togliere;
#   - una chiave che il servizio non conosce dentro una delle sue tabelle fa
#     rifiutare tutto il file: in quel caso il servizio lavora con la policy
#     prudente (consenso obbligatorio, nessun diritto al tecnico) e scrive il
#     motivo nel suo registro;
#   - le tabelle che il servizio non conosce, come [app], vengono ignorate.
#
# Se il file manca, il servizio lo riscrive com'era all'installazione.
# Finché resta identico a come l'ha posato l'installazione, un aggiornamento
# lo sostituisce con la versione nuova e conserva il modo scelto qui sotto;
# un file modificato a mano invece non viene mai toccato.
#
# ------------------------------------------------------------------------------
#  Modo della sessione
# ------------------------------------------------------------------------------
#
# Stabilisce quanto deve fare la persona al PC perche' un tecnico si colleghi.
# Valori possibili, dal meno al piu' severo:
#
#   "unattended"  il tecnico si collega senza chiedere nulla: adatto ai server
#                 e ai PC senza nessuno davanti;
#   "approval"    il tecnico si collega dopo l'approvazione del suo studio,
#                 senza chiedere a chi sta al PC;
#   "consent"     la persona al PC deve accettare ogni sessione dall'icona
#                 vicino all'orologio; senza risposta entro 30 secondi la
#                 sessione non si apre.
#
# Il permesso firmato che il cloud manda con ogni sessione puo' chiedere un
# modo piu' severo di questo, mai uno piu' leggero: vale sempre il piu'
# severo dei due.
#
# L'applicazione Tolva Darevuv Connect cambia questa riga quando l'utente
# sceglie "senza conferma" oppure torna a chiedere il consenso.

mode = "consent"

# ------------------------------------------------------------------------------
#  Diritti del tecnico
# ------------------------------------------------------------------------------
#
# Che cosa un tecnico puo' fare durante una sessione. Il permesso firmato del
# cloud puo' chiedere meno di questi diritti, mai di piu': una sessione che
# chiede un diritto spento qui non si apre.
#
#   control    muovere il mouse e usare la tastiera di questo PC;
#   view       vedere lo schermo (senza, la sessione non mostra nulla);
#   clipboard  scambiare testo con gli appunti di questo PC;
#   files      ricevere e mandare file; se la chiave manca vale true.
#
# Una chiave che manca vale false, tranne files.

[rights]
control = true
view = true
clipboard = true
files = true

# ------------------------------------------------------------------------------
#  Cloud
# ------------------------------------------------------------------------------
#
# Indirizzi del cloud di Tolva Darevuv. Non vanno cambiati, salvo indicazione
# dell'assistenza (per esempio per un'installazione di prova).
#
#   api      indirizzo https dell'api: arruolamento del PC, chiavi dei
#            permessi, assistenza su chiamata, rilasci;
#   signal   indirizzo wss:// del server di segnalazione, solo il nome del
#            server (ed eventualmente la porta), senza percorso: il percorso
#            lo aggiunge il servizio.
#
# Facoltativa:
#
#   ca_file  percorso di un file PEM con un'autorita' di certificazione in
#            piu', per una rete aziendale che ispeziona il traffico TLS.
#            Il file deve esistere, altrimenti la policy e' rifiutata.
#            Esempio:  ca_file = "C:\\ProgramData\\Tolva Darevuv\\ca-aziendale.pem"

[cloud]
api = "https://api.tolvadarevuv.it"
signal = "wss://signal.tolvadarevuv.it"

# ------------------------------------------------------------------------------
#  Server di segnalazione di laboratorio
# ------------------------------------------------------------------------------
#
# Il servizio apre sempre un piccolo server locale per il viewer di
# laboratorio, usato dal nostro supporto per le prove senza cloud.
#
#   porta    porta TCP del server, da 1 a 65535. Lo 0 non e' ammesso: vorrebbe
#            dire una porta diversa a ogni avvio e il viewer non saprebbe
#            dove collegarsi.

[signaling]
porta = 8080

# ------------------------------------------------------------------------------
#  Registro e diagnostica
# ------------------------------------------------------------------------------
#
# Il registro del servizio sta nella cartella "log" accanto a questo file,
# un file per giorno.
#
#   livello      quanto scrive il registro: "error", "warn", "info", "debug"
#                oppure "trace". Per una segnalazione all'assistenza di solito
#                basta "debug".
#   diagnostica  true: i problemi registrati e i rapporti di crash partono
#                verso la diagnostica di Tolva Darevuv, per aiutarci a
#                correggerli; false: restano solo su questo PC.

[log]
livello = "info"
diagnostica = true

# ------------------------------------------------------------------------------
#  Encoder video (facoltativo)
# ------------------------------------------------------------------------------
#
# Di norma l'helper prova da solo quale encoder la macchina ha davvero e usa il
# migliore. Solo su indicazione dell'assistenza si puo' forzare:
#
#   [encoder]
#   force = "software"     (oppure "mf", l'encoder Media Foundation)
#
# L'encoder hardware non si forza.

# ------------------------------------------------------------------------------
#  Aggiornamenti
# ------------------------------------------------------------------------------
#
# Il servizio controlla da solo se c'e' una versione nuova, la scarica, ne
# verifica la firma e la installa quando nessuna sessione e' in corso.
#
#   abilitati              true: aggiornamenti automatici; false: mai.
#   canale                 "stabile" oppure "beta".
#   intervallo_ore         ore fra due controlli, da 1 a 168 (una settimana).
#   richiedi_authenticode  true: il pacchetto deve avere una firma Authenticode
#                          valida, oltre a quella del manifest.
#
# Facoltative, solo su indicazione dell'assistenza:
#
#   firmatario  il nome (CN) atteso nella firma Authenticode del pacchetto,
#               su una riga sola, al massimo 256 caratteri;
#   url         un indirizzo http o https da cui leggere il manifest dei
#               rilasci al posto di quello del cloud.

[aggiornamenti]
abilitati = true
canale = "stabile"
intervallo_ore = 6
richiedi_authenticode = false

# ------------------------------------------------------------------------------
#  Laboratorio
# ------------------------------------------------------------------------------
#
# Impostazioni per le prove del nostro laboratorio: su un PC normale questa
# tabella resta vuota.
#
#   fallisci_avvio_versione  una versione x.y.z: se coincide con quella
#                            installata, il servizio si ferma appena avviato.
#                            Serve a provare il ritorno automatico alla
#                            versione precedente dopo un aggiornamento.
#
# Le righe dell'applicazione Tolva Darevuv Connect, se servono, vanno in una
# tabella [app] alla fine del file, dopo questa: il servizio non la legge e
# l'applicazione non legge le altre. Non aggiungere chiavi qui sotto: ogni
# riga dopo [laboratorio] appartiene a questa tabella, e una chiave che
# questa tabella non conosce farebbe rifiutare l'intero file.

[laboratorio]
)";

// Each LF will gain a CR, so this count is exactly how many bytes the CR LF copy adds.
constexpr std::size_t conta_a_capo(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += c == '\n';
    return n;
}

constexpr auto con_crlf() {
    // Sized exactly: "a\nb" has 3 bytes and one LF, so the array holds the 4 bytes "a\r\nb" and no
    // terminator.
    std::array<char, SORGENTE.size() + conta_a_capo(SORGENTE)> out{};
    std::size_t i = 0;
    for (const char c : SORGENTE) {
        // A CR goes in before every LF, keeping the LF itself after it.
        if (c == '\n') out[i++] = '\r';
        out[i++] = c;
    }
    return out;
}

// Being constexpr, the conversion runs at compile time and the text lives in static storage.
constexpr auto TESTO_CRLF = con_crlf();

}  // namespace

// The view covers exactly the array's bytes; there is no terminating NUL after them.
const std::string_view TESTO_DI_DIFETTO{TESTO_CRLF.data(), TESTO_CRLF.size()};

// Factory texts of 1.0.37 to 1.0.46 (kept with the tests, test/dati/fabbrica).
const std::array<std::string_view, 10> IMPRONTE_PRECEDENTI = {
    "26cb1393bf89dd255051a9ed119c72387cb593958eba704c773a06815cfcbb08",  // 1.0.37
    "d688d2216cbed8cbfa211f694f4b8bd0c951c9ac4c113b6796207fb66ee1a6d4",  // 1.0.38
    "11aa5c8231c14e9578b796c962c165f58cd9604a0eb36268774ae12c14469957",  // 1.0.39
    "d3246e34e522f7b0e29365e3661733f2f0df6b4e0445daf84a4aaaeb9844b22d",  // 1.0.40
    "9595907e8b2b924f975d39b87e1937510d2088d5e64d8d305b272552a80954f6",  // 1.0.41
    "b3bc81601ff75bcc71138086d6597b05216048171467fc4653d80c7f252f8dba",  // 1.0.42
    "daa12d90efac60585d1b491c8a74ed86969b2c8395a2f68d59a2163fb42e03d2",  // 1.0.43
    "9b4ca387769d493125d9ea7b502aa8b7eba842e923e3f538c2a516926f6e5966",  // 1.0.44
    "8d998ac86b0d44af4eaae534705421e76191cf3f549d1f36709ee7ad8eb8094f",  // 1.0.45
    "d54175e1271b424f12a265ec53250eb8ca42f8cbf2d2a0819af6b4779d589a93",  // 1.0.46
};

// ---- Lines and digests -------------------------------------------------------------------

namespace {

// Pieces cut after each LF; a last piece without LF is a line too.
std::vector<std::string_view> righe(std::string_view testo) {
    // Each piece keeps its LF and any CR before it, so joining the pieces rebuilds the text byte
    // for byte; an empty text gives no pieces.
    std::vector<std::string_view> out;
    std::size_t inizio = 0;
    while (inizio < testo.size()) {
        const std::size_t lf = testo.find('\n', inizio);
        const std::size_t fine = lf == std::string_view::npos ? testo.size() : lf + 1;
        out.push_back(testo.substr(inizio, fine - inizio));
        inizio = fine;
    }
    return out;
}

// Reads one code point at a time and only moves pos past code points that spazio_bianco accepts,
// so the result starts at the first non-space code point.
std::string_view senza_spazi_iniziali(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t dopo = pos;
        if (!comune::utf8::spazio_bianco(comune::utf8::prossimo(s, dopo))) break;
        pos = dopo;
    }
    return s.substr(pos);
}

// `mode`, optional white space, "=": what follows, or nothing when the line is not of that form.
std::optional<std::string_view> dopo_mode_uguale(std::string_view riga) {
    // Indentation is allowed, while a commented line such as "# mode = ..." fails here because it
    // starts with "#". Example: "  mode  = \"x\"" yields " \"x\"".
    std::string_view r = senza_spazi_iniziali(riga);
    if (!r.starts_with("mode")) return std::nullopt;
    // A longer key such as "modex = ..." fails at the '=' check, because 'x' is not white space.
    r = senza_spazi_iniziali(r.substr(4));
    if (!r.starts_with('=')) return std::nullopt;
    return r.substr(1);
}

constexpr std::string_view BOM = "\xEF\xBB\xBF";

}  // namespace

// Returns the text between the first pair of double quotes on the first mode line that has one.
// Escapes are not read, and the table the line sits in is not checked; lines with an unquoted or
// unclosed value are skipped and the search goes on.
std::optional<std::string> trova_modo(std::string_view testo) {
    for (const std::string_view riga : righe(testo)) {
        const auto resto = dopo_mode_uguale(riga);
        if (!resto) continue;
        const std::string_view valore = senza_spazi_iniziali(*resto);
        if (!valore.starts_with('"')) continue;
        // The search starts at 1 to skip the opening quote: "\"consent\" # x" yields consent.
        const std::size_t chiusa = valore.find('"', 1);
        if (chiusa == std::string_view::npos) continue;
        return std::string(valore.substr(1, chiusa - 1));
    }
    return std::nullopt;
}

namespace {

// fine carries the replaced line's own ending, so CR LF and LF files keep theirs.
std::string riga_modo(std::string_view valore, std::string_view fine) {
    return fmt::format("mode = \"{}\"{}", valore, fine);
}

// Whether the document reads and holds `valore` as its top-level mode.
bool modo_in_cima(std::string_view testo, std::string_view valore) {
    try {
        // Succeeds only if the whole document parses and its top-level "mode" is a string equal to
        // valore; a mode inside a table or a parse error gives false.
        const toml::table t = toml::parse(testo);
        const auto* m = t.get_as<std::string>("mode");
        return m && m->get() == valore;
    } catch (const toml::parse_error&) {
        return false;
    }
}

}  // namespace

// Only the first line that dopo_mode_uguale accepts is replaced, whatever its value looks like;
// every other line is copied byte for byte.
std::string sostituisci_modo(std::string_view testo, std::string_view valore) {
    std::string out;
    out.reserve(testo.size() + valore.size() + 16);
    bool sostituita = false;
    for (const std::string_view riga : righe(testo)) {
        if (!sostituita && dopo_mode_uguale(riga)) {
            // For "mode = \"x\"\r\n", fine is the closing quote, so a_capo is "\r\n"; a last line
            // without LF gets an empty ending.
            const std::size_t fine = riga.find_last_not_of("\r\n");
            const std::string_view a_capo = fine == std::string_view::npos ? riga : riga.substr(fine + 1);
            out += riga_modo(valore, a_capo);
            sostituita = true;
        } else {
            out += riga;
        }
    }
    if (sostituita) return out;

    // No mode line: appended at the end, unless the text ends inside a table, where an appended
    // line would belong to that table and leave the file without its mode. Then it goes first,
    // where every line is at the top level.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += riga_modo(valore, "\n");
    // Appending works when the text ends at the top level; if its last table is still open, the
    // parse sees mode inside it and this fails.
    if (modo_in_cima(out, valore)) return out;

    // A leading BOM stays in front of the inserted line so the document still starts with it.
    const bool con_bom = testo.starts_with(BOM);
    const std::string_view corpo = con_bom ? testo.substr(BOM.size()) : testo;
    const std::size_t lf = corpo.find('\n');
    // The ending for the new line follows the first line of the body: "a\r\nb" gives CR LF, "a\nb"
    // or a text without LF gives LF.
    const bool crlf = lf != std::string_view::npos && lf > 0 && corpo[lf - 1] == '\r';
    std::string in_testa = std::string(con_bom ? BOM : "") + riga_modo(valore, crlf ? "\r\n" : "\n");
    in_testa += corpo;
    // If neither placement yields a readable top-level mode, the appended text comes back;
    // scrivi_modo checks again and refuses it.
    return modo_in_cima(in_testa, valore) ? in_testa : out;
}

// "a\r\nb" and "a\nb" hash alike, as do texts with and without a BOM; a lone CR, as in "a\rb", is
// kept and changes the digest.
std::string impronta_testo(std::string_view testo) {
    if (testo.starts_with(BOM)) testo.remove_prefix(BOM.size());
    std::string normale;
    normale.reserve(testo.size());
    for (std::size_t i = 0; i < testo.size(); ++i)
        if (!(testo[i] == '\r' && i + 1 < testo.size() && testo[i + 1] == '\n')) normale += testo[i];
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int lunghezza = 0;
    EVP_Digest(normale.data(), normale.size(), md, &lunghezza, EVP_sha256(), nullptr);
    std::string hex;
    // Two lowercase hex digits per byte, so SHA-256's 32 bytes give 64 characters, the form
    // IMPRONTE_PRECEDENTI is compared in.
    for (unsigned int i = 0; i < lunghezza; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// ---- Writing -----------------------------------------------------------------------------

namespace {

// One writer at a time in this process: the mode requests run on blocking threads and each one
// reads, changes and writes the whole file.
std::mutex scrittura;

using comune::Risultato;

namespace file = piattaforma::file;

// A temporary of this writer's own, flushed and renamed over the file, the folder flushed.
Risultato<void> scrivi_file_senza_blocco(const fs::path& percorso, std::string_view testo) {
    // Example: "policy.toml" gives the temporary prefix "policy.toml.nuovo".
    fs::path prefisso = percorso;
    prefisso.replace_extension("toml.nuovo");
    return file::sostituisci(percorso, testo, {.prefisso = prefisso});
}

Risultato<bool> scrivi_se_manca_senza_blocco(const fs::path& percorso) {
    // Any existing entry counts, and it is left untouched; true is returned only when the factory
    // text was just written.
    if (file::guarda(percorso).tipo != file::Tipo::Nessuno) return false;
    const fs::path cartella = percorso.parent_path();
    // A bare file name has no parent, so no folder is created.
    if (!cartella.empty()) {
        if (auto creata = file::crea_cartelle(cartella, 0755); !creata)
            return contesto_creo(Risultato<bool>(std::unexpected(std::move(creata.error()))), cartella);
    }
    auto scritto = scrivi_file_senza_blocco(percorso, TESTO_DI_DIFETTO);
    if (!scritto) return std::unexpected(scritto.error());
    return true;
}

}  // namespace

// Public writers lock here and call the helpers; std::mutex is not recursive, so a helper that
// locked would deadlock a caller already holding it.
Risultato<void> scrivi_file(const fs::path& percorso, std::string_view testo) {
    const std::lock_guard blocco(scrittura);
    return scrivi_file_senza_blocco(percorso, testo);
}

Risultato<bool> scrivi_se_manca(const fs::path& percorso) {
    const std::lock_guard blocco(scrittura);
    return scrivi_se_manca_senza_blocco(percorso);
}

// Returns false for a missing file, for the current factory text and for any digest not in the
// list, so a file edited by hand is never rewritten; true only after the new text is written.
Risultato<bool> aggiorna_se_di_fabbrica(const fs::path& percorso) {
    const std::lock_guard blocco(scrittura);
    auto byte = leggi_byte(percorso);
    if (!byte) {
        // A missing file is not an error here; writing it is left to scrivi_se_manca.
        if (comune::non_trovato(byte.error())) return false;
        return contesto_leggo<bool>(std::unexpected(byte.error()), percorso);
    }
    const std::string testo = comune::utf8::ripulito(*byte);
    const std::optional<std::string> modo_file = trova_modo(testo);
    // "consent" is only a fallback for a factory text without a quoted mode line.
    const std::string modo_fabbrica = trova_modo(TESTO_DI_DIFETTO).value_or("consent");

    // The mode line is reset to the factory value before hashing, so an old factory text whose
    // only change is its mode, say "unattended", still hashes like that old factory text.
    const std::string impronta = impronta_testo(sostituisci_modo(testo, modo_fabbrica));
    // Already the current factory text: nothing to write.
    if (impronta == impronta_testo(TESTO_DI_DIFETTO)) return false;
    bool precedente = false;
    // Any match in the list is enough.
    for (const auto i : IMPRONTE_PRECEDENTI) precedente = precedente || i == impronta;
    if (!precedente) return false;

    // The user's choice survives: a file with mode "approval" gets the new text with "approval"; a
    // file with no mode, or with the factory mode, gets the factory text as is.
    const std::string nuovo = !modo_file || *modo_file == modo_fabbrica
                                  ? std::string(TESTO_DI_DIFETTO)
                                  : sostituisci_modo(TESTO_DI_DIFETTO, *modo_file);
    // The lock is already held, so the non-locking writer is used.
    auto scritto = scrivi_file_senza_blocco(percorso, nuovo);
    if (!scritto) return std::unexpected(scritto.error());
    return true;
}

Risultato<void> scrivi_modo(const fs::path& percorso, Modo modo) {
    const std::lock_guard blocco(scrittura);
    // A missing file is first rebuilt from the factory text, so the change always lands on a whole
    // policy.
    auto restaurato = scrivi_se_manca_senza_blocco(percorso);
    if (!restaurato) return std::unexpected(restaurato.error());
    auto byte = contesto_leggo(leggi_byte(percorso), percorso);
    if (!byte) return std::unexpected(byte.error());
    // Invalid UTF-8 is refused before any edit, and the file stays as it is.
    if (!comune::utf8::valido(*byte))
        return contesto_non_utf8<void>(comune::fallisce("il contenuto non è UTF-8 valido"), percorso);
    // The edit is made on the raw bytes, so a BOM and the file's line endings are kept.
    const std::string nuovo = sostituisci_modo(*byte, testo(modo));
    // A text the reader would refuse, or read with another mode, is never put in place of the file.
    if (!modo_in_cima(nuovo, testo(modo)))
        return comune::fallisce(fmt::format(
            "{}: dopo la modifica il file non avrebbe `mode = \"{}\"` in cima (un BOM, una chiave `\"mode\"` fra "
            "virgolette o una riga `mode =` dentro un testo su più righe?): il file resta com'è",
            percorso.string(), testo(modo)));
    // Reached only after the edited text has been checked to parse with this exact mode at the top
    // level.
    return scrivi_file_senza_blocco(percorso, nuovo);
}

}  // namespace tolva_agent::policy
