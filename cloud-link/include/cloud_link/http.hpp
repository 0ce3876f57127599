#pragma once
// The agent's HTTP requests to the cloud API: a JSON POST whose every status comes back as an
// answer, and a GET with a caller-given time limit whose body the caller streams. One blocking
// HTTPS client (libcurl) behind both, trusting the public roots compiled into the program plus,
// for the update client only, the policy's own certificate authority.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <comune/errore.hpp>

namespace cloud_link::http {

using comune::Risultato;

// The most a JSON answer may hold.
inline constexpr std::size_t MASSIMO_CORPO = 10'485'760;
// The limit of every enrolment, assistance and device request.
inline constexpr std::chrono::milliseconds LIMITE_RICHIESTA{20'000};

// What post_json gives back, for any status.
struct RispostaHttp {
    std::string corpo;
    // The Date header, unparsed, when present and made only of tabs and bytes 0x20-0x7E.
    std::optional<std::string> data;
    std::uint16_t stato = 0;
};

// POSTs a JSON body.
class TrasportoHttp {
public:
    virtual ~TrasportoHttp() = default;
    // An error only when no whole answer was obtained (connection, TLS, time limit, reading the body).
    virtual Risultato<RispostaHttp> post_json(std::string_view url, std::string_view corpo) = 0;
};

// The error code of a body read when the connection closed before the declared length arrived.
inline constexpr int CORPO_TRONCATO = -18;

// A response body still on the wire, read by the caller; it stays bound to the request's limit.
class CorpoFlusso {
public:
    virtual ~CorpoFlusso() = default;
    // Up to buffer.size() bytes; 0 at the end of the body; CORPO_TRONCATO when it was cut short.
    virtual Risultato<std::size_t> leggi(std::span<std::byte> buffer) = 0;
};

struct RispostaFlusso {
    std::optional<std::uint64_t> lunghezza;  // Content-Length, when declared
    std::unique_ptr<CorpoFlusso> corpo;
    std::uint16_t stato = 0;
};

// GETs with a time limit that covers the whole exchange, body included.
class LettoreHttp {
public:
    virtual ~LettoreHttp() = default;
    // Returns as soon as the headers are in.
    virtual Risultato<RispostaFlusso> get_con_scadenza(std::string_view url, std::chrono::milliseconds limite) = 0;
};

struct Impostazioni {
    // Over the whole request; nothing = no limit.
    std::optional<std::chrono::milliseconds> limite;
    // PEM certificates trusted in addition to the compiled-in public roots.
    std::string radici_in_piu;
};

// The blocking HTTPS client. Shareable between threads; it keeps its own pool of connections.
// Addresses are https://, or http:// towards this machine only (localhost, 127.0.0.0/8, [::1]);
// get_con_scadenza (downloads bound to a signed manifest) may go in clear to any host.
class ClientHttp final : public TrasportoHttp, public LettoreHttp {
public:
    static Risultato<std::shared_ptr<ClientHttp>> nuovo(Impostazioni impostazioni = {});
    ~ClientHttp() override;

    Risultato<RispostaHttp> post_json(std::string_view url, std::string_view corpo) override;
    Risultato<RispostaFlusso> get_con_scadenza(std::string_view url, std::chrono::milliseconds limite) override;
    // The same GET for an answer that decides trust and is not itself signed by a key the agent
    // holds (the permits' key set): https, or http towards this machine only, and no redirect to http.
    Risultato<RispostaFlusso> get_fidato(std::string_view url, std::chrono::milliseconds limite);

    // How many root certificates the client trusts.
    std::size_t numero_radici() const;

    struct Stato;

private:
    explicit ClientHttp(std::shared_ptr<Stato> s);
    Risultato<RispostaFlusso> get(std::string_view url, std::chrono::milliseconds limite, bool in_chiaro_ovunque);
    std::shared_ptr<Stato> s_;
};

// A request client: public roots only, 20 s per request.
Risultato<std::shared_ptr<ClientHttp>> client_richieste(std::chrono::milliseconds limite = LIMITE_RICHIESTA);

// The update client: the public roots followed by the CERTIFICATE blocks of the own certificate
// authority's PEM text (other blocks skipped), no overall limit. A text with no certificate is an error.
Risultato<std::shared_ptr<ClientHttp>> radici_tls(std::optional<std::string_view> ca_propria);

// The public root certificates compiled into the program, as PEM text.
std::string_view radici_pubbliche();
std::size_t numero_radici_pubbliche();

}  // namespace cloud_link::http
