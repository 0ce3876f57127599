#pragma once
// The cloud's side of on-call assistance and of the device requests, on top of the API double:
// codes, the caller wait (with a caller the test makes arrive), cancel, stay connected, leave,
// the mode declaration. Every request's signature is checked over its operation word and pieces,
// and its time (Unix seconds) within SCARTO_CONCESSO of this clock; a request signed wrongly or at
// the wrong time gets 401 and is counted. The mode declaration must be signed by the machine key
// enrolled for its deviceId (`arruolata`, or the stay-connected's key): otherwise 403, counted too.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <cloud_api/server.hpp>

namespace cloud_api {

class AssistenzaFinta {
public:
    explicit AssistenzaFinta(CloudApiFinta& api);

    // The next code given, its lifetime (nothing: the member is left out), or an error status.
    void prossimo_codice(std::string codice, std::optional<std::uint32_t> vita = std::nullopt);
    void codici_rispondono(unsigned stato);
    // Somebody calls with the current code: the next wait answers "usato".
    void chiama(std::string device_id, std::string studio);
    // The next waits answer this state ("gia_collegato", "scaduto", "annullato"...).
    void attesa_risponde(std::string stato, std::string studio = {});
    // The stay-connected answer: 200 with a new identity (the default) or this status.
    void resta_risponde(unsigned stato);
    void dismetti_risponde(unsigned stato);
    void modo_risponde(unsigned stato);
    // The machine key (SubjectPublicKeyInfo PEM) enrolled for a device.
    void arruolata(std::string device_id, std::string pem);
    // Every answer waits this long before it goes out (the answer is decided on arrival).
    void ritardo(std::chrono::milliseconds pausa);
    // The next answers wait behind this gate until the test opens it; nothing: they go out.
    void trattieni(std::shared_ptr<Cancello> cancello);

    // The identity the stay-connected gives.
    static constexpr const char* DEVICE_RESTA = "abcdefabcdefabcdefabcdef";
    // How far a request's time may be from the cloud's clock, either way.
    static constexpr std::chrono::seconds SCARTO_CONCESSO{300};

    struct Ricevuta {
        std::string percorso;
        nlohmann::json corpo;
    };
    // The well-signed requests received on a path, in order.
    std::vector<Ricevuta> ricevute(const std::string& percorso) const;
    int firme_sbagliate() const;

private:
    Risposta servi(const Richiesta& r);
    Risposta decidi(const Richiesta& r);

    mutable std::mutex m_;
    std::vector<Ricevuta> ricevute_;
    int firme_sbagliate_ = 0;
    std::string codice_ = "123456";
    std::optional<std::uint32_t> vita_;
    unsigned stato_codici_ = 200;
    std::string chiave_del_codice_;  // the ephemeral key that asked for the current code
    std::string stato_attesa_ = "in_attesa";
    std::string device_chiamata_;
    std::string studio_;
    unsigned stato_resta_ = 200;
    unsigned stato_dismetti_ = 200;
    unsigned stato_modo_ = 200;
    std::chrono::milliseconds ritardo_{0};
    std::shared_ptr<Cancello> cancello_;
    std::string chiave_restata_;  // the machine key registered by the stay-connected
    std::map<std::string, std::string> arruolate_;  // deviceId -> enrolled machine key PEM
};

}  // namespace cloud_api
