#pragma once
// A stand-in for the cloud's HTTP API: a Beast server on 127.0.0.1 (port chosen by the system),
// plain or TLS, whose answers the test decides route by route. Every request is recorded.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cloud_api/certificati.hpp>

namespace cloud_api {

struct Richiesta {
    std::string metodo;
    std::string percorso;  // target as sent, query included
    std::map<std::string, std::string> intestazioni;  // names in lower case
    std::string corpo;
};

// Holds answers until the test opens it: an answer ordered against the test's own steps, not time.
struct Cancello {
    std::atomic<bool> aperto{false};
    std::atomic<int> passate{0};  // answers let through once it opened (sent, or lost with their peer)
};

struct Risposta {
    unsigned stato = 200;
    std::string corpo;
    // Written as given, bytes included; a Date header only when the test puts one here.
    std::vector<std::pair<std::string, std::string>> intestazioni;
    // Wait before answering at all, or between the headers and the body.
    std::chrono::milliseconds pausa_prima{0};
    std::chrono::milliseconds pausa_dopo_intestazioni{0};
    std::shared_ptr<Cancello> cancello;

    static Risposta json(unsigned stato, std::string corpo) {
        return Risposta{stato, std::move(corpo), {{"Content-Type", "application/json"}}, {}, {}};
    }
};

using Gestore = std::function<Risposta(const Richiesta&)>;

class CloudApiFinta {
public:
    // With certificates it speaks TLS, else plain HTTP.
    explicit CloudApiFinta(std::optional<CertificatiDiProva> tls = std::nullopt);
    ~CloudApiFinta();
    CloudApiFinta(const CloudApiFinta&) = delete;
    CloudApiFinta& operator=(const CloudApiFinta&) = delete;

    // The route's handler (method and path without query); unknown routes answer 404.
    void gestisci(std::string metodo, std::string percorso, Gestore gestore);
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string indirizzo() const;
    std::vector<Richiesta> richieste() const;

    struct Stato;

private:
    std::unique_ptr<Stato> s_;
};

// Checks a P-256 signature (64 bytes r then s, standard base64) over SHA-256 of `messaggio`
// against a SubjectPublicKeyInfo PEM.
bool verifica_firma_p256(std::string_view pem, std::string_view messaggio, std::string_view firma_base64);

}  // namespace cloud_api
