#pragma once
// The release service's double: HTTPS on 127.0.0.1 (port chosen by the system). Each path answers
// with the status, headers and bytes the test gives, written as they are: a declared length may
// lie, be left out, or the body may stop early. Every request path is recorded.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cloud_api/certificati.hpp>

namespace rilasci {

struct Risposta {
    unsigned stato = 200;
    std::shared_ptr<const std::string> corpo = std::make_shared<const std::string>();
    // Content-Length as written; nothing leaves the header out (the body then ends with the connection).
    std::optional<std::uint64_t> lunghezza;
    // Only the first so many bytes of the body are sent, then the connection closes.
    std::optional<std::uint64_t> manda_solo;

    static Risposta di(unsigned stato, std::string corpo);
};

class RilasciFinti {
public:
    explicit RilasciFinti(cloud_api::CertificatiDiProva certificati = cloud_api::CertificatiDiProva::nuovi());
    ~RilasciFinti();
    RilasciFinti(const RilasciFinti&) = delete;
    RilasciFinti& operator=(const RilasciFinti&) = delete;

    void metti(const std::string& percorso, Risposta risposta);
    // "https://127.0.0.1:PORT"
    std::string indirizzo() const;
    const std::string& ca_pem() const;
    std::vector<std::string> richieste() const;

    struct Stato;

private:
    std::shared_ptr<Stato> s_;
};

}  // namespace rilasci
