/*
 * Implements a small key provider behind numeric handles and status codes: provider and key
 * objects live in one process-wide table, and persisted keys are unencrypted PEM files in an
 * owner-only folder, one for the machine and one per effective user. The expected order is
 * `apri_provider`, then either `apri_chiave` for a stored key or `crea_chiave_persistente`
 * followed by `finalizza_chiave`, which generates the key and writes its file. `firma_hash` and
 * `esporta_chiave` need a finalized key and answer a size query when given an empty buffer.
 * `libera` and `cancella_chiave` end a handle. OpenSSL does the generation, parsing and signing;
 * results leave as fixed-width big-endian P-256 or P-384 coordinates.
 */
#include <piattaforma/chiavi.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <comune/errore_os.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>

namespace piattaforma::chiavi {

namespace fs = std::filesystem;

namespace {

// Deleter that lets `Pkey` release keys with EVP_PKEY_free.
struct LiberaPkey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, LiberaPkey>;

struct Provider {
    // Carries nothing of use: only the variant's alternative marks a handle as a provider.
    bool valido = true;
};

struct Chiave {
    // Where the PEM lives, or will live once the key is finalized.
    fs::path file;
    std::string algoritmo;  // "ECDSA_P256" or "ECDSA_P384"
    Pkey pkey;              // empty until finalized
};

// Every open handle of the process; a handle is a number that is never reused.
struct Tabella {
    // Guards both `prossima` and `oggetti`.
    std::mutex m;
    std::uintptr_t prossima = 0x1000;
    // Keys are stored as shared_ptr, so a key fetched through `chiave_di` stays usable even if
    // another thread frees its handle meanwhile.
    std::map<std::uintptr_t, std::variant<Provider, std::shared_ptr<Chiave>>> oggetti;
};

Tabella& tabella() {
    // A function-local static is built on first use, and its initialization is thread-safe.
    static Tabella t;
    return t;
}

Maniglia registra(std::variant<Provider, std::shared_ptr<Chiave>> oggetto) {
    auto& t = tabella();
    std::lock_guard lock(t.m);
    const Maniglia m = t.prossima;
    // `prossima` only grows, so a freed handle is never issued again and keeps failing lookups:
    // the handles go 0x1000, 0x1004, 0x1008 and so on.
    t.prossima += 4;
    t.oggetti.emplace(m, std::move(oggetto));
    return m;
}

bool e_provider(Maniglia m) {
    auto& t = tabella();
    std::lock_guard lock(t.m);
    auto it = t.oggetti.find(m);
    // A key handle, or one already freed, is not a provider.
    return it != t.oggetti.end() && std::holds_alternative<Provider>(it->second);
}

std::shared_ptr<Chiave> chiave_di(Maniglia m) {
    auto& t = tabella();
    std::lock_guard lock(t.m);
    auto it = t.oggetti.find(m);
    // Unknown handles and provider handles both give null, which callers report as
    // NTE_INVALID_HANDLE.
    if (it == t.oggetti.end() || !std::holds_alternative<std::shared_ptr<Chiave>>(it->second)) return nullptr;
    return std::get<std::shared_ptr<Chiave>>(it->second);
}

// A persisted key's name is one file name: no separators, no "." or "..", nothing empty.
bool nome_accettabile(std::string_view nome) {
    if (nome.empty() || nome == "." || nome == ".." || nome.size() > 200) return false;
    for (const char c : nome)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

// The key store of the machine or of the calling user, created owner-only.
std::optional<fs::path> cartella_chiavi(std::uint32_t flag) {
    // The per-user folder carries the effective uid, for example "utente-1000";
    // NCRYPT_MACHINE_KEY_FLAG selects the shared "macchina" folder instead.
    const fs::path radice = ambiente::cartella_piattaforma() / "chiavi";
    const fs::path cartella = radice / ((flag & NCRYPT_MACHINE_KEY_FLAG) ? std::string("macchina")
                                                                         : fmt::format("utente-{}", ::geteuid()));
    std::error_code ec;
    fs::create_directories(cartella, ec);
    // Callers report a folder that cannot be created as NTE_PERM.
    if (ec) return std::nullopt;
    ::chmod(radice.c_str(), 0700);
    ::chmod(cartella.c_str(), 0700);
    return cartella;
}

Stato stato_da_errno(int err) {
    // Any errno outside these few becomes NTE_INTERNAL_ERROR.
    switch (err) {
        case ENOENT: return NTE_BAD_KEYSET;
        case EACCES:
        case EPERM: return NTE_PERM;
        case EEXIST: return NTE_EXISTS;
        default: return NTE_INTERNAL_ERROR;
    }
}

std::optional<std::string> algoritmo_di(EVP_PKEY* k) {
    char gruppo[64] = {};
    std::size_t lunghezza = 0;
    // A group name longer than the buffer makes the call fail, and the key then counts as having
    // no known algorithm.
    if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, gruppo, sizeof gruppo, &lunghezza) != 1)
        return std::nullopt;
    const std::string_view g(gruppo, lunghezza);
    // Accepts both the OpenSSL and the NIST names of each curve; any other curve is not one of the
    // two supported algorithms.
    if (g == "prime256v1" || g == "P-256") return std::string(BCRYPT_ECDSA_P256_ALGORITHM);
    if (g == "secp384r1" || g == "P-384") return std::string(BCRYPT_ECDSA_P384_ALGORITHM);
    return std::nullopt;
}

// Width of one coordinate in bytes: 48 for P-384, and 32 for anything else, which here means
// P-256.
std::size_t byte_coordinata(std::string_view algoritmo) { return algoritmo == BCRYPT_ECDSA_P384_ALGORITHM ? 48 : 32; }

// Writes the PEM under a temporary name and links it to its final name, so that of two creators
// of the same key exactly one succeeds and nobody ever reads half a file.
Stato salva_pem(const fs::path& file, EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return NTE_INTERNAL_ERROR;
    // The null cipher arguments write the private key unencrypted.
    if (PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        return NTE_INTERNAL_ERROR;
    }
    char* dati = nullptr;
    const long n = BIO_get_mem_data(bio, &dati);
    std::string pem(dati, static_cast<std::size_t>(n));
    BIO_free(bio);

    unsigned char casuale[8];
    // Eight random bytes become 16 hex digits, giving a temporary name such as "<name>.pem.<16
    // hex>.nuovo" beside the final file.
    RAND_bytes(casuale, sizeof casuale);
    fs::path temporaneo = file;
    temporaneo += fmt::format(".{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}.nuovo", casuale[0], casuale[1],
                              casuale[2], casuale[3], casuale[4], casuale[5], casuale[6], casuale[7]);
    // O_EXCL refuses a file already present at the temporary name instead of writing into it.
    const int fd = ::open(temporaneo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return stato_da_errno(errno);
    std::size_t scritti = 0;
    bool ok = true;
    while (scritti < pem.size()) {
        const ssize_t w = ::write(fd, pem.data() + scritti, pem.size() - scritti);
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        scritti += static_cast<std::size_t>(w);
    }
    // Wipes the in-memory copy of the key once it has been written.
    OPENSSL_cleanse(pem.data(), pem.size());
    // Flushed before the link, so the final name never points at data that has not reached the
    // disk.
    if (ok) ok = ::fsync(fd) == 0;
    ::close(fd);
    Stato esito = ok ? OK : NTE_INTERNAL_ERROR;
    // `link` fails with EEXIST when the final name exists, which becomes NTE_EXISTS for the slower
    // of two creators. The temporary name is unlinked afterwards on every path.
    if (ok && ::link(temporaneo.c_str(), file.c_str()) != 0) esito = stato_da_errno(errno);
    ::unlink(temporaneo.c_str());
    return esito;
}

// One PEM private key is a few hundred bytes.
constexpr std::size_t LIMITE_PEM = 64 * 1024;

// A key file that cannot be read is no key of that name only when it is missing; a folder, a
// FIFO or a file too large is the store's failure, never a wait.
Pkey carica_pem(const fs::path& file, Stato& stato) {
    // The store links its own files into place; a symbolic link there is not one of them.
    auto pem = file::leggi(file, LIMITE_PEM, file::Collegamenti::Rifiuta);
    if (!pem) {
        const auto codice = pem.error().codice();
        // A missing file means no such keyset, denied access means NTE_PERM, and anything else (a
        // folder, a link, an oversized file) is an internal failure.
        stato = comune::non_trovato(pem.error())            ? NTE_BAD_KEYSET
                : codice == comune::ERRORE_ACCESSO_NEGATO ? NTE_PERM
                                                          : NTE_INTERNAL_ERROR;
        return nullptr;
    }
    EVP_PKEY* k = nullptr;
    // A read-only BIO over the loaded bytes; if it cannot be made, `k` stays null and the file is
    // reported like an unparseable one.
    if (BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()))) {
        k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    // Wiped whether the parse succeeded or not.
    OPENSSL_cleanse(pem->data(), pem->size());
    if (!k) {
        // A file that holds no readable private key is reported as a missing keyset.
        stato = NTE_BAD_KEYSET;
        return nullptr;
    }
    stato = OK;
    return Pkey(k);
}

// BN_bn2binpad writes big-endian and left-pads with zeros to the span's width: an `r` with 31
// significant bytes gets one leading zero in a 32-byte field.
void bignum_in(const BIGNUM* bn, std::span<std::uint8_t> out) { BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())); }

}  // namespace

Stato apri_provider(Maniglia& provider, std::string_view nome, std::uint32_t flag) {
    // Cleared first, so every failing return leaves the caller with no handle.
    provider = 0;
    if (flag != 0) return NTE_BAD_FLAGS;
    // No TPM on this system: the platform provider behaves as on a PC without one.
    if (nome == MS_PLATFORM_CRYPTO_PROVIDER) return TBS_E_TPM_NOT_FOUND;
    // MS_KEY_STORAGE_PROVIDER is the only name that yields a handle.
    if (nome != MS_KEY_STORAGE_PROVIDER) return NTE_BAD_PROVIDER;
    provider = registra(Provider{});
    return OK;
}

// Loads and parses the key file right away, so the handle it returns is already finalized and can
// sign.
Stato apri_chiave(Maniglia provider, Maniglia& chiave, std::string_view nome, std::uint32_t spec_legacy,
                  std::uint32_t flag) {
    chiave = 0;
    if (!e_provider(provider)) return NTE_INVALID_HANDLE;
    // Only NCRYPT_MACHINE_KEY_FLAG and NCRYPT_SILENT_FLAG are allowed, and the legacy spec must be
    // 0.
    if (spec_legacy != 0 || (flag & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG)) != 0) return NTE_BAD_FLAGS;
    if (!nome_accettabile(nome)) return NTE_INVALID_PARAMETER;
    const auto cartella = cartella_chiavi(flag);
    if (!cartella) return NTE_PERM;
    Stato stato = OK;
    const fs::path file = *cartella / (std::string(nome) + ".pem");
    Pkey k = carica_pem(file, stato);
    if (!k) return stato;
    const auto algoritmo = algoritmo_di(k.get());
    // A readable key on another curve is reported as a missing keyset.
    if (!algoritmo) return NTE_BAD_KEYSET;
    chiave = registra(std::make_shared<Chiave>(Chiave{file, *algoritmo, std::move(k)}));
    return OK;
}

// Only records the path and the algorithm: nothing is written until `finalizza_chiave`. The
// existence check below is advisory; between two concurrent creators, the link in `salva_pem`
// decides.
Stato crea_chiave_persistente(Maniglia provider, Maniglia& chiave, std::string_view algoritmo, std::string_view nome,
                              std::uint32_t spec_legacy, std::uint32_t flag) {
    chiave = 0;
    if (!e_provider(provider)) return NTE_INVALID_HANDLE;
    if (spec_legacy != 0 || (flag & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG)) != 0) return NTE_BAD_FLAGS;
    if (algoritmo != BCRYPT_ECDSA_P256_ALGORITHM && algoritmo != BCRYPT_ECDSA_P384_ALGORITHM) return NTE_NOT_SUPPORTED;
    if (!nome_accettabile(nome)) return NTE_INVALID_PARAMETER;
    const auto cartella = cartella_chiavi(flag);
    if (!cartella) return NTE_PERM;
    const fs::path file = *cartella / (std::string(nome) + ".pem");
    std::error_code ec;
    // An error while checking counts as "not there", and the save later settles it.
    if (fs::exists(file, ec)) return NTE_EXISTS;
    chiave = registra(std::make_shared<Chiave>(Chiave{file, std::string(algoritmo), nullptr}));
    return OK;
}

// `pkey` is set only after the file is saved, so a failed save leaves the handle unfinalized. A
// second finalize gets NTE_BAD_KEY_STATE.
Stato finalizza_chiave(Maniglia chiave, std::uint32_t flag) {
    auto c = chiave_di(chiave);
    if (!c) return NTE_INVALID_HANDLE;
    if ((flag & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    if (c->pkey) return NTE_BAD_KEY_STATE;
    Pkey k(EVP_EC_gen(c->algoritmo == BCRYPT_ECDSA_P384_ALGORITHM ? "P-384" : "P-256"));
    if (!k) return NTE_INTERNAL_ERROR;
    const Stato stato = salva_pem(c->file, k.get());
    if (stato != OK) return stato;
    c->pkey = std::move(k);
    return OK;
}

// Signs `hash` as given, without hashing it again. The output is r followed by s, each padded to
// the coordinate width.
Stato firma_hash(Maniglia chiave, std::span<const std::uint8_t> hash, std::span<std::uint8_t> firma,
                 std::uint32_t& scritti, std::uint32_t flag) {
    scritti = 0;
    auto c = chiave_di(chiave);
    if (!c) return NTE_INVALID_HANDLE;
    if ((flag & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    if (!c->pkey) return NTE_BAD_KEY_STATE;
    if (hash.empty()) return NTE_INVALID_PARAMETER;
    const std::size_t n = byte_coordinata(c->algoritmo);
    if (firma.empty()) {
        // An empty output buffer is a size query: 64 bytes for P-256 and 96 for P-384.
        scritti = static_cast<std::uint32_t>(2 * n);
        return OK;
    }
    if (firma.size() < 2 * n) return NTE_BUFFER_TOO_SMALL;

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(c->pkey.get(), nullptr);
    if (!ctx) return NTE_INTERNAL_ERROR;
    // Sized with EVP_PKEY_get_size, the largest DER signature the key can produce; `lunghezza`
    // then receives the actual length.
    std::vector<unsigned char> der(EVP_PKEY_get_size(c->pkey.get()));
    std::size_t lunghezza = der.size();
    const bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_sign(ctx, der.data(), &lunghezza, hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return NTE_INTERNAL_ERROR;
    const unsigned char* p = der.data();
    // OpenSSL returns the signature DER-encoded; it is decoded here to take r and s out.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(lunghezza));
    if (!sig) return NTE_INTERNAL_ERROR;
    // r fills bytes 0..n-1 and s fills bytes n..2n-1 of the caller's buffer.
    bignum_in(ECDSA_SIG_get0_r(sig), firma.subspan(0, n));
    bignum_in(ECDSA_SIG_get0_s(sig), firma.subspan(n, n));
    ECDSA_SIG_free(sig);
    scritti = static_cast<std::uint32_t>(2 * n);
    return OK;
}

// Writes a little-endian magic, then the coordinate width, then X and Y big-endian, each padded to
// the width. A P-256 blob is 8+32+32 = 72 bytes and a P-384 blob is 104.
Stato esporta_chiave(Maniglia chiave, std::string_view tipo_blob, std::span<std::uint8_t> blob, std::uint32_t& scritti,
                     std::uint32_t flag) {
    scritti = 0;
    auto c = chiave_di(chiave);
    if (!c) return NTE_INVALID_HANDLE;
    if ((flag & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    if (tipo_blob != BCRYPT_ECCPUBLIC_BLOB) return NTE_BAD_TYPE;
    if (!c->pkey) return NTE_BAD_KEY_STATE;
    const std::size_t n = byte_coordinata(c->algoritmo);
    const std::size_t totale = 8 + 2 * n;
    // An empty buffer is a size query, answered with `totale`.
    if (blob.empty()) {
        scritti = static_cast<std::uint32_t>(totale);
        return OK;
    }
    if (blob.size() < totale) return NTE_BUFFER_TOO_SMALL;

    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    const bool ok = EVP_PKEY_get_bn_param(c->pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                    EVP_PKEY_get_bn_param(c->pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    if (ok) {
        const std::uint32_t magia = n == 48 ? BCRYPT_ECDSA_PUBLIC_P384_MAGIC : BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
        const std::uint32_t dimensione = static_cast<std::uint32_t>(n);
        // Byte i takes bits 8i to 8i+7, so a width of 32 is written as 20 00 00 00.
        for (int i = 0; i < 4; ++i) {
            blob[i] = static_cast<std::uint8_t>(magia >> (8 * i));
            blob[4 + i] = static_cast<std::uint8_t>(dimensione >> (8 * i));
        }
        bignum_in(x, blob.subspan(8, n));
        bignum_in(y, blob.subspan(8 + n, n));
        scritti = static_cast<std::uint32_t>(totale);
    }
    // BN_free does nothing with null, so both are released whether one, both or neither were
    // obtained.
    BN_free(x);
    BN_free(y);
    return ok ? OK : NTE_INTERNAL_ERROR;
}

Stato libera(Maniglia oggetto) {
    auto& t = tabella();
    std::lock_guard lock(t.m);
    // Freeing a handle a second time gives NTE_INVALID_HANDLE. Freeing a provider leaves alone the
    // keys that were opened through it.
    return t.oggetti.erase(oggetto) == 1 ? OK : NTE_INVALID_HANDLE;
}

Stato cancella_chiave(Maniglia chiave, std::uint32_t flag) {
    auto c = chiave_di(chiave);
    if (!c) return NTE_INVALID_HANDLE;
    if ((flag & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    // A file that is already missing (a key that was never finalized, for instance) still lets the
    // handle go. Any other unlink failure keeps the handle.
    if (::unlink(c->file.c_str()) != 0 && errno != ENOENT) return stato_da_errno(errno);
    return libera(chiave);
}

std::string testo_stato(Stato stato) {
    const char* testo = "Errore sconosciuto del provider di chiavi";
    switch (stato) {
        case OK: testo = "Operazione completata"; break;
        case NTE_BAD_FLAGS: testo = "Flag specificati non validi"; break;
        case NTE_BAD_TYPE: testo = "Il tipo specificato non è valido"; break;
        case NTE_BAD_KEY_STATE: testo = "La chiave non è valida per l'uso nello stato specificato"; break;
        case NTE_EXISTS: testo = "L'oggetto esiste già"; break;
        case NTE_BAD_PROVIDER: testo = "Il provider specificato non è valido"; break;
        case NTE_BAD_KEYSET: testo = "Il keyset non esiste"; break;
        case NTE_INVALID_HANDLE: testo = "L'handle fornito non è valido"; break;
        case NTE_INVALID_PARAMETER: testo = "Il parametro non è corretto"; break;
        case NTE_BUFFER_TOO_SMALL: testo = "Il buffer fornito per l'output non è abbastanza grande"; break;
        case NTE_NOT_SUPPORTED: testo = "La richiesta non è supportata"; break;
        case NTE_INTERNAL_ERROR: testo = "Errore interno"; break;
        case NTE_PERM: testo = "Accesso negato"; break;
        case TBS_E_TPM_NOT_FOUND:
            testo = "Impossibile trovare un dispositivo di sicurezza TPM (Trusted Platform Module) compatibile in questo computer";
            break;
    }
    // Appends the code as eight hex digits to the message; a code with no case of its own keeps
    // the generic text.
    return fmt::format("{} (0x{:08x})", testo, stato);
}

}  // namespace piattaforma::chiavi
