/*
 * An HTTP client over libcurl that trusts only the compiled-in public roots, optionally followed
 * by an own CA's certificates. ClientHttp::nuovo builds a shared Stato holding the trust text and
 * a share handle, which pools DNS, TLS sessions and connections across the client's requests
 * behind one mutex per curl lock kind. Every URL passes controlla_indirizzo first. post_json then
 * runs a blocking request that gathers the body and the final answer's Date header. get instead
 * hands back a Flusso: a multi-handle transfer, stepped on demand, that writes straight into the
 * reader's buffer and pauses curl when that buffer is full.
 */
#include <cloud_link/http.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cloud_link/pem.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/descrittori.hpp>

namespace cloud_link::http {

using comune::Errore;
using comune::fallisce;

namespace {

// Sockets opened close-on-exec, so that no child of the process inherits a connection.
curl_socket_t apri_socket_privato(void*, curlsocktype, curl_sockaddr* a) {
    // Returning CURL_SOCKET_BAD when no socket could be opened makes curl fail that connection
    // attempt.
    auto fd = piattaforma::descrittori::socket_privato(a->family, a->socktype, a->protocol);
    return fd ? *fd : CURL_SOCKET_BAD;
}

std::once_flag curl_iniziato;

void inizia_curl() {
    // curl_global_init must run once per process before any handle exists; nuovo calls this first.
    std::call_once(curl_iniziato, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t conta_certificati(std::string_view pem) {
    std::size_t n = 0;
    // Counts the begin markers only. ++pos steps past each match so that the same one is not found
    // twice.
    for (std::size_t pos = 0; (pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string_view::npos; ++pos) ++n;
    return n;
}

// Cleartext only towards this machine: the token of an enrolment must not cross a network unencrypted.
bool verso_questo_computer(std::string_view host) {
    // The IPv6 loopback is accepted both with and without brackets.
    if (comune::utf8::uguali_ascii_senza_maiuscole(host, "localhost") || host == "[::1]" || host == "::1") return true;
    unsigned a = 0, b = 0, c = 0, d = 0;
    char resto = 0;
    return std::sscanf(std::string(host).c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &resto) == 4 && a == 127 && b <= 255 &&
           c <= 255 && d <= 255;
}

// `in_chiaro_ovunque`: a request that carries no token nor signature (a download bound to a signed
// manifest) may go over plain http to any host.
Risultato<void> controlla_indirizzo(std::string_view url, bool in_chiaro_ovunque = false) {
    // Scheme and host come from curl's own URL parser rather than from hand-made splitting.
    CURLU* u = curl_url();
    const std::string testo(url);
    if (curl_url_set(u, CURLUPART_URL, testo.c_str(), 0) != CURLUE_OK) {
        curl_url_cleanup(u);
        return fallisce(fmt::format("l'indirizzo {} non si legge", comune::utf8::taglia_caratteri(url, 120, "…")));
    }
    char* schema = nullptr;
    char* host = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &schema, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    // A missing part becomes an empty string, which matches no allowed scheme.
    const std::string s = schema ? schema : "";
    const std::string h = host ? host : "";
    curl_free(schema);
    curl_free(host);
    curl_url_cleanup(u);
    // https is always allowed. http is allowed only to this machine, or anywhere when
    // in_chiaro_ovunque is set. Any other scheme is refused.
    if (s == "https") return {};
    if (s == "http" && (in_chiaro_ovunque || verso_questo_computer(h))) return {};
    if (s == "http")
        return fallisce(fmt::format("l'indirizzo {} e' http: in chiaro parlo solo con questo computer, altrove serve https",
                                    comune::utf8::taglia_caratteri(url, 120, "…")));
    return fallisce(fmt::format("l'indirizzo {} non e' http o https", comune::utf8::taglia_caratteri(url, 120, "…")));
}

// The value of a "Date:" header line, when the line is one.
std::optional<std::string> valore_data(std::string_view riga) {
    // The header name is compared ignoring ASCII case. A line with no colon, such as the status
    // line, is not a Date line.
    const auto due_punti = riga.find(':');
    if (due_punti == std::string_view::npos) return std::nullopt;
    if (!comune::utf8::uguali_ascii_senza_maiuscole(riga.substr(0, due_punti), "date")) return std::nullopt;
    // Surrounding spaces and tabs and the CR LF ending are trimmed, so "Date: \t abc \r\n" yields
    // "abc".
    std::string_view v = riga.substr(due_punti + 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return std::string(v);
}

// Accepts tab and printable ASCII 0x20 to 0x7E only; a single control or non-ASCII byte rejects
// the value.
bool solo_visibili(std::string_view v) {
    for (const unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace

// ---- The client's shared state ------------------------------------------------------------------

struct ClientHttp::Stato {
    Impostazioni impostazioni;
    // What curl trusts: the compiled-in public roots themselves, or `con_proprie` when the own
    // authority's roots follow them. The public text is never copied: every client would hold
    // a quarter of a megabyte for nothing.
    std::string_view radici;
    // When it is used, radici points into this string, so the string must not change after nuovo
    // has set radici.
    std::string con_proprie;
    std::size_t numero_radici = 0;
    CURLSH* condivisi = nullptr;
    // One mutex per curl_lock_data value, indexed by that value.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutex;

    ~Stato() {
        if (condivisi) curl_share_cleanup(condivisi);
    }

    // Lock callbacks for the share handle. The access mode is ignored, so shared and exclusive
    // requests both take the mutex outright.
    static void blocca(CURL*, curl_lock_data dati, curl_lock_access, void* p) {
        static_cast<Stato*>(p)->mutex[static_cast<std::size_t>(dati)].lock();
    }
    static void sblocca(CURL*, curl_lock_data dati, void* p) {
        static_cast<Stato*>(p)->mutex[static_cast<std::size_t>(dati)].unlock();
    }

    // An easy handle with every setting the client's requests share.
    CURL* nuova_richiesta(const std::string& url, std::optional<std::chrono::milliseconds> limite, char* errore) {
        // Returns nullptr if curl cannot create a handle. errore must hold CURL_ERROR_SIZE bytes
        // and live as long as the handle does.
        CURL* e = curl_easy_init();
        if (!e) return nullptr;
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &apri_socket_privato);
        curl_easy_setopt(e, CURLOPT_SHARE, condivisi);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errore);
        // No signals are used for timeouts, as libcurl requires when handles run on several
        // threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect never downgrades to cleartext.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        // At most 10 redirects per request.
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        // TLS 1.2 is the lowest version allowed, and both the peer certificate and the host name
        // are verified.
        curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // Only our roots: neither the system's bundle nor its folder.
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        // With NOCOPY, curl reads radici in place, so the text must outlive every handle. Stato
        // owns it, and the calling ClientHttp or the Flusso holds Stato while a transfer runs.
        curl_blob blob{const_cast<char*>(radici.data()), radici.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        // Without limite, curl's default of no overall timeout applies.
        if (limite) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limite->count()));
        return e;
    }
};

namespace {

std::string descrizione(CURLcode rc, const char* errore) {
    // Prefers the detailed message curl wrote into the error buffer, and falls back to the generic
    // text for rc when the buffer is empty.
    return errore[0] != '\0' ? std::string(errore) : std::string(curl_easy_strerror(rc));
}

// ---- post_json -------------------------------------------------------------------------------

struct Raccolta {
    // Body bytes as curl delivers them, never more than MASSIMO_CORPO.
    std::string corpo;
    bool troppo = false;
    // Set once a blank line has ended some answer's headers; used only to word the error message.
    bool intestazioni_finite = false;
    // The first Date value of the latest answer, kept only if printable. data_vista records that
    // one was seen even when rejected, so a later Date line in the same answer cannot take its
    // place.
    std::optional<std::string> data;
    bool data_vista = false;
};

// The element-size argument is ignored and n is the byte count. A chunk that would pass the cap is
// refused whole: 10 bytes short of the cap, a 20-byte chunk aborts the transfer with a write error
// and sets troppo.
std::size_t scrivi_corpo(char* dati, std::size_t, std::size_t n, void* p) {
    auto* r = static_cast<Raccolta*>(p);
    if (r->corpo.size() + n > MASSIMO_CORPO) {
        r->troppo = true;
        return CURL_WRITEFUNC_ERROR;
    }
    r->corpo.append(dati, n);
    return n;
}

std::size_t leggi_intestazione(char* dati, std::size_t, std::size_t n, void* p) {
    auto* r = static_cast<Raccolta*>(p);
    const std::string_view riga(dati, n);
    if (riga.starts_with("HTTP/")) {
        // A new response (after a redirect or a 100 Continue): only the last one counts.
        r->data.reset();
        r->data_vista = false;
        r->intestazioni_finite = false;
    } else if (riga == "\r\n" || riga == "\n") {
        r->intestazioni_finite = true;
    } else if (!r->data_vista) {
        if (auto v = valore_data(riga)) {
            r->data_vista = true;
            if (solo_visibili(*v)) r->data = std::move(*v);
        }
    }
    return n;
}

// ---- get_con_scadenza ------------------------------------------------------------------------

class Flusso final : public CorpoFlusso {
public:
    // Holding the client's Stato keeps the roots and the share handle valid while the stream is
    // read, even after the ClientHttp is gone.
    Flusso(std::shared_ptr<ClientHttp::Stato> client, std::string url, bool in_chiaro_ovunque)
        : client_(std::move(client)), url_(std::move(url)), in_chiaro_ovunque_(in_chiaro_ovunque) {}
    ~Flusso() override {
        // The easy handle leaves the multi handle before either is cleaned up.
        if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
    }

    // Steps the transfer until the final answer's headers are in or it ends. A failure before
    // those headers is returned here. A failure after them is left for leggi to report, so the
    // caller can still read stato() and lunghezza().
    Risultato<void> avvia(std::chrono::milliseconds limite) {
        errore_[0] = '\0';
        easy_ = client_->nuova_richiesta(url_, limite, errore_);
        multi_ = curl_multi_init();
        if (!easy_ || !multi_) return fallisce("non riesco a preparare la richiesta HTTP");
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        // Nothing secret travels with a download: its redirects may go to plain http too. An answer
        // that decides trust never leaves https through a redirect.
        if (in_chiaro_ovunque_) curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Flusso::scrivi);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Flusso::intestazione);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_multi_add_handle(multi_, easy_);
        while (!intestazioni_finite_ && !finito_) avanza();
        if (finito_ && esito_ != CURLE_OK && !intestazioni_finite_) return fallisce(descrizione(esito_, errore_));
        return {};
    }

    // Status of the last answer curl received, 0 if none came.
    std::uint16_t stato() const {
        long codice = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &codice);
        return static_cast<std::uint16_t>(codice);
    }
    // Declared body length of the answer. curl reports -1 when it is unknown, which becomes
    // nullopt.
    std::optional<std::uint64_t> lunghezza() const {
        curl_off_t n = -1;
        curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
        if (n < 0) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    }

    // Returns up to buffer.size() bytes, 0 at a clean end, or an error once curl has finished with
    // one. A CURLE_PARTIAL_FILE ending, a body shorter than announced, carries CORPO_TRONCATO so
    // that a cut body can be told apart.
    Risultato<std::size_t> leggi(std::span<std::byte> buffer) override {
        if (pos_ == dati_.size() && !finito_ && !buffer.empty()) {
            // Straight into the caller's buffer: the bytes curl hands over are copied once, only
            // what does not fit of its last hand-over waits in dati_, and curl, paused once the
            // buffer is full, reads no further from the network until the next call.
            dati_.clear();
            pos_ = 0;
            destino_ = buffer;
            riempiti_ = 0;
            // destino_ is set before resuming because curl may hand over the bytes it held from
            // inside curl_easy_pause itself.
            if (in_pausa_) {
                in_pausa_ = false;
                // If resuming fails, the transfer counts as ended with that code.
                if (const CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT); rc != CURLE_OK) {
                    destino_ = {};
                    finito_ = true;
                    esito_ = rc;
                }
            }
            while (riempiti_ == 0 && dati_.empty() && !finito_) avanza();
            // Cleared so that callbacks between calls never write into a buffer the caller has
            // taken back.
            destino_ = {};
            if (riempiti_ > 0) return riempiti_;
        }
        // Serves leftovers from an earlier hand-over first, and bytes that came while no buffer
        // was set (during avvia, or over HTTP/2).
        if (pos_ < dati_.size()) {
            const std::size_t n = std::min(buffer.size(), dati_.size() - pos_);
            std::memcpy(buffer.data(), dati_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        if (esito_ == CURLE_PARTIAL_FILE) return fallisce(descrizione(esito_, errore_), CORPO_TRONCATO);
        if (esito_ != CURLE_OK) return fallisce(descrizione(esito_, errore_));
        return 0;
    }

private:
    // One step of the transfer: wait for the socket (a short while at most), then let curl work.
    void avanza() {
        // The first step skips the wait so that the transfer starts at once. Later steps wait up
        // to 200 ms for socket activity.
        if (avviato_) curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
        avviato_ = true;
        int in_corso = 0;
        curl_multi_perform(multi_, &in_corso);
        int restanti = 0;
        // A DONE message carries the transfer's final code, and finito_ ends every loop that calls
        // avanza.
        while (CURLMsg* m = curl_multi_info_read(multi_, &restanti)) {
            if (m->msg == CURLMSG_DONE) {
                finito_ = true;
                esito_ = m->data.result;
            }
        }
    }

    static std::size_t scrivi(char* dati, std::size_t, std::size_t n, void* p) {
        auto* f = static_cast<Flusso*>(p);
        // Body bytes mean the final answer's headers are done, even if intestazione did not mark
        // them.
        f->intestazioni_finite_ = true;
        if (n == 0) return 0;
        // Pausing happens only over HTTP/1.x. Otherwise the whole chunk goes into dati_ below.
        if (f->riempiti_ == f->destino_.size() && f->pausa_possibile_) {
            // Nowhere to put them: curl keeps them until leggi asks again.
            f->in_pausa_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Fills what is left of the caller's buffer and keeps the rest. With a buffer of 100, 90
        // already filled and 30 arriving, 10 are copied and 20 stay in dati_.
        const std::size_t qui = std::min(n, f->destino_.size() - f->riempiti_);
        if (qui > 0) std::memcpy(f->destino_.data() + f->riempiti_, dati, qui);
        f->riempiti_ += qui;
        f->dati_.append(dati + qui, n - qui);
        return n;
    }
    static std::size_t intestazione(char* dati, std::size_t, std::size_t n, void* p) {
        auto* f = static_cast<Flusso*>(p);
        const std::string_view riga(dati, n);
        if (riga.starts_with("HTTP/")) f->posizione_ = false;  // a new answer begins
        const auto due_punti = riga.find(':');
        if (due_punti != std::string_view::npos &&
            comune::utf8::uguali_ascii_senza_maiuscole(riga.substr(0, due_punti), "location"))
            f->posizione_ = true;
        // A blank line ends this answer's headers. A 1xx never counts as the answer, and neither
        // does a 302 with Location; a 302 without Location, or a 200, does.
        if (riga == "\r\n" || riga == "\n") {
            long codice = 0;
            curl_easy_getinfo(f->easy_, CURLINFO_RESPONSE_CODE, &codice);
            // Informational answers and redirects that the client follows are not the answer
            // yet (the client does not tell which it follows until it has followed it).
            const bool seguita = (codice == 301 || codice == 302 || codice == 303 || codice == 307 || codice == 308) &&
                                 f->posizione_;
            if (codice >= 200 && !seguita) f->intestazioni_finite_ = true;
            // Pausing an HTTP/2 stream has stalled transfers in some libcurl releases: over HTTP/2
            // the bytes that do not fit wait in dati_ instead.
            long versione = 0;
            curl_easy_getinfo(f->easy_, CURLINFO_HTTP_VERSION, &versione);
            // Decided for each answer, so the last answer's protocol version is the one that
            // counts.
            f->pausa_possibile_ = versione == CURL_HTTP_VERSION_1_0 || versione == CURL_HTTP_VERSION_1_1;
        }
        return n;
    }

    std::shared_ptr<ClientHttp::Stato> client_;
    std::string url_;
    bool in_chiaro_ovunque_ = false;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    char errore_[CURL_ERROR_SIZE] = {};
    // Bytes waiting for the next leggi, served from pos_ onward.
    std::string dati_;
    std::size_t pos_ = 0;
    std::span<std::byte> destino_;  // the caller's buffer while leggi waits on curl
    // Bytes written into destino_ during the current leggi.
    std::size_t riempiti_ = 0;
    bool in_pausa_ = false;  // curl holds bytes that had no buffer to go to
    bool pausa_possibile_ = false;  // the answer came over HTTP/1.x
    bool intestazioni_finite_ = false;
    bool posizione_ = false;  // the answer being read has a Location header
    bool finito_ = false;
    bool avviato_ = false;
    CURLcode esito_ = CURLE_OK;
};

// The CERTIFICATE blocks of a PEM text, re-encoded; the other blocks are skipped.
Risultato<std::string> certificati_propri(std::string_view testo) {
    // Each certificate is written back as PEM through a memory BIO, so only certificates reach the
    // trust text, whatever else the file held.
    std::string certificati;
    auto blocchi = pem::per_ogni_blocco(testo, [&](std::string_view nome, std::span<const unsigned char> dati) {
        if (nome == "CERTIFICATE") {
            BIO* out = BIO_new(BIO_s_mem());
            PEM_write_bio(out, "CERTIFICATE", "", dati.data(), static_cast<long>(dati.size()));
            char* p = nullptr;
            const long n = BIO_get_mem_data(out, &p);
            certificati.append(p, static_cast<std::size_t>(n));
            BIO_free(out);
        }
        return true;
    });
    if (!blocchi) return fallisce(fmt::format("la CA propria non si legge: {}", blocchi.error().testo()));
    // A non-blank file with no PEM block is refused, rather than read as no extra roots.
    if (*blocchi == 0 && !comune::utf8::taglia_spazi(testo).empty()) return fallisce("la CA propria non si legge: nessun blocco PEM");
    if (certificati.empty())
        return fallisce("la CA propria (`[cloud] ca_file`) non contiene nessun certificato: la policy dice di fidarsi di "
                        "qualcosa che non c'e', e non ripiego in silenzio sulle radici pubbliche");
    return certificati;
}

}  // namespace

// ---- ClientHttp ---------------------------------------------------------------------------------

ClientHttp::ClientHttp(std::shared_ptr<Stato> s) : s_(std::move(s)) {}
ClientHttp::~ClientHttp() = default;

// Builds the shared state before wrapping it. The share callbacks receive s.get(), which stays
// valid because the Stato lives on in the client and in its streams.
Risultato<std::shared_ptr<ClientHttp>> ClientHttp::nuovo(Impostazioni impostazioni) {
    inizia_curl();
    auto s = std::make_shared<Stato>();
    // Without extra roots, radici views the public text and its cached count. With them, a copy is
    // made and a newline is ensured so that the last public end line and the first own begin line
    // stay on separate lines; the total is then recounted.
    if (impostazioni.radici_in_piu.empty()) {
        s->radici = radici_pubbliche();
        s->numero_radici = numero_radici_pubbliche();
    } else {
        s->con_proprie = std::string(radici_pubbliche());
        if (!s->con_proprie.empty() && s->con_proprie.back() != '\n') s->con_proprie += '\n';
        s->con_proprie += impostazioni.radici_in_piu;
        s->radici = s->con_proprie;
        s->numero_radici = conta_certificati(s->radici);
    }
    // Moved only after radici_in_piu has been copied above.
    s->impostazioni = std::move(impostazioni);
    s->condivisi = curl_share_init();
    if (!s->condivisi) return fallisce("non riesco a preparare il client HTTP");
    curl_share_setopt(s->condivisi, CURLSHOPT_LOCKFUNC, &Stato::blocca);
    curl_share_setopt(s->condivisi, CURLSHOPT_UNLOCKFUNC, &Stato::sblocca);
    curl_share_setopt(s->condivisi, CURLSHOPT_USERDATA, s.get());
    // DNS answers, TLS sessions and open connections are pooled across all requests of this
    // client.
    curl_share_setopt(s->condivisi, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s->condivisi, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s->condivisi, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    return std::shared_ptr<ClientHttp>(new ClientHttp(std::move(s)));
}

std::size_t ClientHttp::numero_radici() const { return s_->numero_radici; }

// One blocking request. corpo is read in place during curl_easy_perform, and the header list is
// freed only after the handle.
Risultato<RispostaHttp> ClientHttp::post_json(std::string_view url, std::string_view corpo) {
    if (auto r = controlla_indirizzo(url); !r) return std::unexpected(std::move(r.error()));
    char errore[CURL_ERROR_SIZE] = {};
    CURL* e = s_->nuova_richiesta(std::string(url), s_->impostazioni.limite, errore);
    if (!e) return fallisce("non riesco a preparare la richiesta HTTP");
    Raccolta raccolta;
    curl_slist* intestazioni = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, corpo.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corpo.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, intestazioni);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &scrivi_corpo);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &raccolta);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &leggi_intestazione);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &raccolta);
    // Read before cleanup; the code stays 0 when no answer came.
    const CURLcode rc = curl_easy_perform(e);
    long codice = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &codice);
    curl_easy_cleanup(e);
    curl_slist_free_all(intestazioni);

    // The size cap is checked first, since hitting it also turns rc into a write error.
    if (raccolta.troppo) return fallisce(fmt::format("leggo la risposta: il corpo supera {} byte", MASSIMO_CORPO));
    if (rc != CURLE_OK) {
        // Once headers have arrived, the failure is worded as one that happened while reading the
        // answer.
        if (raccolta.intestazioni_finite) return fallisce(fmt::format("leggo la risposta: {}", descrizione(rc, errore)));
        return fallisce(descrizione(rc, errore));
    }
    // A body with invalid UTF-8 is refused even when the transfer succeeded.
    if (!comune::utf8::valido(raccolta.corpo)) return fallisce("leggo la risposta: il corpo non e' UTF-8 valido");
    return RispostaHttp{std::move(raccolta.corpo), std::move(raccolta.data), static_cast<std::uint16_t>(codice)};
}

// in_chiaro_ovunque is true: plain http to any host, and redirects to http are allowed.
Risultato<RispostaFlusso> ClientHttp::get_con_scadenza(std::string_view url, std::chrono::milliseconds limite) {
    return get(url, limite, true);
}

// https, or http only to this machine, with redirects that may lead only to https.
Risultato<RispostaFlusso> ClientHttp::get_fidato(std::string_view url, std::chrono::milliseconds limite) {
    return get(url, limite, false);
}

// Status and length are read once avvia has the final headers. The stream then owns the transfer.
Risultato<RispostaFlusso> ClientHttp::get(std::string_view url, std::chrono::milliseconds limite, bool in_chiaro_ovunque) {
    if (auto r = controlla_indirizzo(url, in_chiaro_ovunque); !r) return std::unexpected(std::move(r.error()));
    auto flusso = std::make_unique<Flusso>(s_, std::string(url), in_chiaro_ovunque);
    if (auto r = flusso->avvia(limite); !r) return std::unexpected(std::move(r.error()));
    RispostaFlusso risposta;
    risposta.stato = flusso->stato();
    risposta.lunghezza = flusso->lunghezza();
    risposta.corpo = std::move(flusso);
    return risposta;
}

// A client with a time limit on every request that trusts the public roots only.
Risultato<std::shared_ptr<ClientHttp>> client_richieste(std::chrono::milliseconds limite) {
    return ClientHttp::nuovo(Impostazioni{limite, {}});
}

// Without ca_propria only the public roots are trusted. With it, its certificates are added, and a
// file that is unreadable or holds no certificate fails instead of falling back.
Risultato<std::shared_ptr<ClientHttp>> radici_tls(std::optional<std::string_view> ca_propria) {
    Impostazioni impostazioni;
    if (ca_propria) {
        auto propri = certificati_propri(*ca_propria);
        if (!propri) return std::unexpected(std::move(propri.error()));
        impostazioni.radici_in_piu = std::move(*propri);
    }
    return ClientHttp::nuovo(std::move(impostazioni));
}

std::size_t numero_radici_pubbliche() {
    // Counted once, on first use; a function-local static is initialised thread-safely.
    static const std::size_t n = conta_certificati(radici_pubbliche());
    return n;
}

}  // namespace cloud_link::http
