#pragma once
// A signal server on 127.0.0.1 over TLS (Beast WebSocket + OpenSSL) for the cloud link's tests.
// It speaks hello, challenge, auth (checking the signature with the device's public key) and
// auth_ok, then behaves as the test asks.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cloud_signal/autorita.hpp>

namespace cloud_signal {

enum class Condotta {
    Normale,          // reads and records every frame; answers pings and closes
    ChiudiDopoAuth,   // closes with the chosen code and reason right after auth_ok
    SmettiDiLeggere,  // after auth_ok never reads again: no pongs, and its buffers fill up
};

struct Opzioni {
    Condotta condotta = Condotta::Normale;
    std::uint16_t codice_chiusura = 1000;
    std::string motivo_chiusura;
    std::map<std::string, std::string> chiavi;  // deviceId -> SubjectPublicKeyInfo PEM
};

struct Osservato {
    std::vector<std::string> testi;  // text frames received, in order
    std::vector<std::string> percorsi;  // the upgrade request's target, per connection
    int connessioni = 0;
    int autenticati = 0;
    int firme_rifiutate = 0;
    std::vector<int> chiusure;  // close codes received from the agent (-1: none)
};

class ServerSignal {
public:
    explicit ServerSignal(Opzioni opzioni);
    ~ServerSignal();
    ServerSignal(const ServerSignal&) = delete;
    ServerSignal& operator=(const ServerSignal&) = delete;

    std::string endpoint() const;  // "wss://127.0.0.1:<port>/agent"
    const AutoritaProva& autorita() const;
    Osservato osservato() const;
    // Sends a text frame on the latest authenticated connection.
    void invia(std::string testo);
    // Makes a device known (its SubjectPublicKeyInfo PEM), as an enrolment would.
    void aggiungi_chiave(std::string device, std::string pem);

    struct Stato;

private:
    std::shared_ptr<Stato> s_;
};

}  // namespace cloud_signal
