#include <piattaforma/authenticode.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <comune/utf8.hpp>

#include <comune/errore_os.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/processo.hpp>

namespace piattaforma::authenticode {

namespace fs = std::filesystem;

namespace {

// The nested signature that a second signer adds as an unauthenticated attribute.
constexpr const char* OID_FIRMA_ANNIDATA = "1.3.6.1.4.1.311.2.4.1";
constexpr auto LIMITE_OSSLSIGNCODE = std::chrono::seconds(120);
// What osslsigncode prints about one package: a few lines.
constexpr std::size_t LIMITE_USCITA = 1024 * 1024;
// An extracted signature: the signers' certificates and a few nested signatures.
constexpr std::size_t LIMITE_FIRMA = 16 * 1024 * 1024;
// A revocation list file: large CAs publish lists of tens of megabytes.
constexpr std::size_t LIMITE_REVOCHE = 64 * 1024 * 1024;

struct Pkcs7Libera {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7 = std::unique_ptr<PKCS7, Pkcs7Libera>;

// A temporary file that goes away with its owner.
class FileTemporaneo {
public:
    FileTemporaneo() {
        std::string modello = (ambiente::cartella_temporanea() / "tolva-authenticode-XXXXXX").string();
        const int fd = ::mkostemp(modello.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            percorso_ = modello;
        }
    }
    ~FileTemporaneo() {
        if (!percorso_.empty()) ::unlink(percorso_.c_str());
    }
    FileTemporaneo(const FileTemporaneo&) = delete;
    FileTemporaneo& operator=(const FileTemporaneo&) = delete;
    const fs::path& percorso() const { return percorso_; }

private:
    fs::path percorso_;
};

// A file the check reads; empty when it cannot be read (the callers treat it as no output, no list).
std::string leggi(const fs::path& p, std::size_t massimo) { return file::leggi(p, massimo).value_or(std::string()); }

// osslsigncode is started only on a regular file: on a FIFO it would wait for a writer for ever.
// A missing file goes on to osslsigncode, which says so as before.
std::optional<comune::Errore> non_verificabile(const fs::path& pacchetto) {
    const file::Info info = file::guarda_seguendo(pacchetto);
    if (info.tipo == file::Tipo::Nessuno || info.tipo == file::Tipo::File) return std::nullopt;
    if (info.tipo == file::Tipo::Cartella) return comune::errore_windows(comune::ERRORE_E_UNA_CARTELLA).contesto(pacchetto.string());
    return comune::Errore(fmt::format("{} non è un file regolare", pacchetto.string()), comune::ERRORE_PARAMETRO);
}

fs::path programma_osslsigncode() {
    const std::string path = ambiente::variabile("PATH").value_or("/usr/bin:/bin");
    std::size_t inizio = 0;
    while (inizio <= path.size()) {
        const std::size_t fine = path.find(':', inizio);
        const fs::path candidato = fs::path(path.substr(inizio, fine - inizio)) / "osslsigncode";
        if (::access(candidato.c_str(), X_OK) == 0) return candidato;
        if (fine == std::string::npos) break;
        inizio = fine + 1;
    }
    return "/usr/bin/osslsigncode";
}

// Runs osslsigncode; its exit code and what it printed.
struct Uscita {
    std::optional<std::uint32_t> codice;
    std::string testo;
};
Uscita osslsigncode(std::vector<std::string> argomenti) {
    FileTemporaneo uscita;
    processo::Comando c;
    c.programma = programma_osslsigncode();
    c.argomenti = std::move(argomenti);
    c.uscita = uscita.percorso();
    auto r = processo::esegui_e_aspetta(c, LIMITE_OSSLSIGNCODE, std::chrono::milliseconds(20));
    Uscita u;
    if (r && *r) u.codice = **r;
    u.testo = leggi(uscita.percorso(), LIMITE_USCITA);
    return u;
}

// The embedded signature, as osslsigncode extracts it from the package.
Pkcs7 firma_incorporata(const fs::path& file) {
    FileTemporaneo der;
    if (der.percorso().empty()) return nullptr;
    ::unlink(der.percorso().c_str());  // osslsigncode refuses to write over a file
    const Uscita u = osslsigncode({"extract-signature", "-in", file.string(), "-out", der.percorso().string()});
    if (u.codice != 0u) return nullptr;
    const std::string byte = leggi(der.percorso(), LIMITE_FIRMA);
    const auto* p = reinterpret_cast<const unsigned char*>(byte.data());
    Pkcs7 p7(d2i_PKCS7(nullptr, &p, static_cast<long>(byte.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get())) return nullptr;
    return p7;
}

// Top-level signers plus those of nested signatures.
std::uint32_t conta(PKCS7* p7, int profondita = 0) {
    STACK_OF(PKCS7_SIGNER_INFO)* firmatari = PKCS7_get_signer_info(p7);
    if (!firmatari) return 0;
    std::uint32_t n = 0;
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(firmatari); ++i) {
        ++n;
        if (profondita > 4) continue;
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(firmatari, i);
        for (int a = 0; a < X509at_get_attr_count(si->unauth_attr); ++a) {
            X509_ATTRIBUTE* attr = X509at_get_attr(si->unauth_attr, a);
            char oid[64] = {};
            OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(attr), 1);
            if (std::string_view(oid) != OID_FIRMA_ANNIDATA) continue;
            for (int v = 0; v < X509_ATTRIBUTE_count(attr); ++v) {
                ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, v);
                if (!t || t->type != V_ASN1_SEQUENCE) continue;
                const unsigned char* p = t->value.sequence->data;
                Pkcs7 annidata(d2i_PKCS7(nullptr, &p, t->value.sequence->length));
                if (annidata && PKCS7_type_is_signed(annidata.get())) n += conta(annidata.get(), profondita + 1);
            }
        }
    }
    return n;
}

std::optional<Certificato> certificato_del_primo(PKCS7* p7) {
    STACK_OF(X509)* firmatari = PKCS7_get0_signers(p7, nullptr, 0);
    if (!firmatari) return std::nullopt;
    std::optional<Certificato> c;
    if (sk_X509_num(firmatari) > 0) {
        X509* x = sk_X509_value(firmatari, 0);
        X509_up_ref(x);
        c = Certificato(std::shared_ptr<x509_st>(x, X509_free));
    }
    sk_X509_free(firmatari);
    return c;
}

std::uint32_t stato_da_uscita(const std::string& testo) {
    if (testo.find("MISMATCH") != std::string::npos) return TRUST_E_BAD_DIGEST;
    if (testo.find("certificate has expired") != std::string::npos) return CERT_E_EXPIRED;
    return CERT_E_UNTRUSTEDROOT;
}

std::u16string utf16(std::string_view s) {
    std::u16string out;
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = comune::utf8::prossimo(s, pos);
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

std::string valore_utf8(X509_NAME_ENTRY* voce) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(voce));
    if (n < 0) return {};
    std::string s(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return s;
}

std::string primo_attributo(X509_NAME* nome, int nid) {
    const int i = X509_NAME_get_index_by_NID(nome, nid, -1);
    return i < 0 ? std::string() : valore_utf8(X509_NAME_get_entry(nome, i));
}

// "CN=..., O=..., C=..." as Windows prints an X.500 name: the most specific part first.
std::string testo_x500(X509_NAME* nome) {
    std::string out;
    for (int i = X509_NAME_entry_count(nome) - 1; i >= 0; --i) {
        X509_NAME_ENTRY* voce = X509_NAME_get_entry(nome, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(voce));
        std::string sigla = nid == NID_stateOrProvinceName ? "S" : nid == NID_pkcs9_emailAddress ? "E" : nid != NID_undef ? OBJ_nid2sn(nid) : "";
        if (sigla.empty()) {
            char oid[64] = {};
            OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(voce), 1);
            sigla = oid;
        }
        if (!out.empty()) out += ", ";
        out += sigla + "=" + valore_utf8(voce);
    }
    return out;
}

// ---- revocation ----

struct Libera {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
    void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};
using Revoca = std::unique_ptr<X509_CRL, Libera>;

// Every list in the folder: a file may hold several PEM lists or one DER list; what does not
// read as a list is passed over.
std::vector<Revoca> leggi_revoche(const fs::path& cartella) {
    std::vector<Revoca> out;
    std::error_code ec;
    for (fs::directory_iterator it(cartella, ec), fine; !ec && it != fine; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string byte = leggi(it->path(), LIMITE_REVOCHE);
        std::size_t prima = out.size();
        if (BIO* bio = BIO_new_mem_buf(byte.data(), static_cast<int>(byte.size()))) {
            while (X509_CRL* c = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) out.emplace_back(c);
            BIO_free(bio);
        }
        if (out.size() == prima) {
            const auto* p = reinterpret_cast<const unsigned char*>(byte.data());
            if (X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(byte.size()))) out.emplace_back(c);
        }
    }
    return out;
}

// The signature check has already judged the certificates' own dates; the chain is built here
// only to know each certificate's issuer.
int ignora_date(int ok, X509_STORE_CTX* ctx) {
    const int e = X509_STORE_CTX_get_error(ctx);
    if (!ok && (e == X509_V_ERR_CERT_HAS_EXPIRED || e == X509_V_ERR_CERT_NOT_YET_VALID)) return 1;
    return ok;
}

// A list of `emittente` that its key signed and that is in force now.
bool in_vigore(X509_CRL* crl, X509* emittente) {
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(emittente)) != 0) return false;
    EVP_PKEY* chiave = X509_get0_pubkey(emittente);
    if (!chiave || X509_CRL_verify(crl, chiave) != 1) return false;
    const ASN1_TIME* da = X509_CRL_get0_lastUpdate(crl);
    const ASN1_TIME* a = X509_CRL_get0_nextUpdate(crl);
    return da && a && X509_cmp_current_time(da) < 0 && X509_cmp_current_time(a) > 0;
}

// The revocation state of the first signer's chain: FIRMA_VALIDA, CERT_E_REVOKED or
// CRYPT_E_REVOCATION_OFFLINE (CERT_E_UNTRUSTEDROOT when the chain cannot be built).
std::uint32_t stato_revoche(PKCS7* p7) {
    const auto firmatario = certificato_del_primo(p7);
    if (!firmatario) return CERT_E_UNTRUSTEDROOT;
    std::unique_ptr<X509_STORE, Libera> radici(X509_STORE_new());
    if (!radici || X509_STORE_load_file(radici.get(), archivio_fiducia().c_str()) != 1) return CERT_E_UNTRUSTEDROOT;
    X509_STORE_set_verify_cb(radici.get(), ignora_date);
    std::unique_ptr<X509_STORE_CTX, Libera> ctx(X509_STORE_CTX_new());
    STACK_OF(X509)* allegati = PKCS7_type_is_signed(p7) ? p7->d.sign->cert : nullptr;
    if (!ctx || X509_STORE_CTX_init(ctx.get(), radici.get(), firmatario->get(), allegati) != 1 ||
        X509_verify_cert(ctx.get()) != 1)
        return CERT_E_UNTRUSTEDROOT;
    std::unique_ptr<STACK_OF(X509), Libera> catena(X509_STORE_CTX_get1_chain(ctx.get()));
    if (!catena) return CERT_E_UNTRUSTEDROOT;

    const auto revoche = leggi_revoche(cartella_revoche());
    bool ignoto = false;
    const int n = sk_X509_num(catena.get());
    // The last certificate is the trusted anchor itself: nobody above it lists it.
    for (int i = 0; i + 1 < n; ++i) {
        X509* cert = sk_X509_value(catena.get(), i);
        X509* emittente = sk_X509_value(catena.get(), i + 1);
        bool coperto = false;
        for (const auto& crl : revoche) {
            if (!in_vigore(crl.get(), emittente)) continue;
            coperto = true;
            X509_REVOKED* voce = nullptr;
            if (X509_CRL_get0_by_cert(crl.get(), &voce, cert) == 1) return CERT_E_REVOKED;
        }
        if (!coperto) ignoto = true;
    }
    return ignoto ? CRYPT_E_REVOCATION_OFFLINE : FIRMA_VALIDA;
}

}  // namespace

fs::path archivio_fiducia() { return ambiente::cartella_piattaforma() / "fiducia" / "autorita.pem"; }
fs::path cartella_revoche() { return ambiente::cartella_piattaforma() / "fiducia" / "revoche"; }

EsitoFiducia verifica_fiducia(const fs::path& file) {
    EsitoFiducia esito;
    // Not a file: the subject cannot be opened, as WinVerifyTrust answers with the open's error.
    if (const auto rifiuto = non_verificabile(file)) {
        esito.stato = HRESULT_DI_WIN32 | static_cast<std::uint32_t>(rifiuto->codice().value_or(comune::ERRORE_PARAMETRO));
        return esito;
    }
    Pkcs7 p7 = firma_incorporata(file);
    if (!p7) return esito;  // no signature: TRUST_E_NOSIGNATURE, no signer
    if (STACK_OF(PKCS7_SIGNER_INFO)* si = PKCS7_get_signer_info(p7.get()))
        esito.firmatari = static_cast<std::uint32_t>(sk_PKCS7_SIGNER_INFO_num(si));
    if (esito.firmatari > 0) esito.certificato = certificato_del_primo(p7.get());
    const Uscita u = osslsigncode({"verify", "-in", file.string(), "-CAfile", archivio_fiducia().string()});
    esito.stato = u.codice == 0u ? stato_revoche(p7.get()) : stato_da_uscita(u.testo);
    return esito;
}

Risultato<std::uint32_t> conta_firmatari(const fs::path& file) {
    if (auto rifiuto = non_verificabile(file)) return std::unexpected(std::move(*rifiuto));
    Pkcs7 p7 = firma_incorporata(file);
    if (!p7) return comune::fallisce("il file non porta un messaggio PKCS #7 firmato (CryptQueryObject)");
    return conta(p7.get());
}

std::u16string nome_certificato(const Certificato& c, std::uint32_t tipo, const ParametroNome& parametro) {
    X509_NAME* nome = X509_get_subject_name(c.get());
    if (!nome) return {};
    switch (tipo) {
        case CERT_NAME_ATTR_TYPE: {
            const auto* oid = std::get_if<std::string>(&parametro);
            if (!oid) return {};
            ASN1_OBJECT* obj = OBJ_txt2obj(oid->c_str(), 1);
            if (!obj) return {};
            const int i = X509_NAME_get_index_by_OBJ(nome, obj, -1);
            ASN1_OBJECT_free(obj);
            return i < 0 ? std::u16string() : utf16(valore_utf8(X509_NAME_get_entry(nome, i)));
        }
        case CERT_NAME_RDN_TYPE: return utf16(testo_x500(nome));
        case CERT_NAME_SIMPLE_DISPLAY_TYPE:
            for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
                const std::string v = primo_attributo(nome, nid);
                if (!v.empty()) return utf16(v);
            }
            return {};
        default: return {};
    }
}

}  // namespace piattaforma::authenticode
