/*
 * Reads consecutive PEM blocks from an in-memory text and passes each block's type name and
 * decoded bytes to a callback, which can stop the scan by returning false. The count returned
 * includes the block on which the callback stopped. Reaching the end of the text, including an
 * empty text, is success; any other read error is returned with OpenSSL's message.
 */
#include <cloud_link/pem.hpp>

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace cloud_link::pem {

comune::Risultato<std::size_t> per_ogni_blocco(
    std::string_view testo, const std::function<bool(std::string_view nome, std::span<const unsigned char> dati)>& blocco) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(testo.data(), static_cast<int>(testo.size())), &BIO_free);
    if (!bio) return comune::fallisce("memoria esaurita");
    std::size_t letti = 0;
    for (;;) {
        char* nome = nullptr;
        char* intestazione = nullptr;
        unsigned char* dati = nullptr;
        long lunghezza = 0;
        // Clearing the error queue first means the error peeked after a failed read belongs to
        // that read only.
        ERR_clear_error();
        if (PEM_read_bio(bio.get(), &nome, &intestazione, &dati, &lunghezza) != 1) {
            const unsigned long e = ERR_peek_last_error();
            ERR_clear_error();
            // No further start line: the text is over.
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) return letti;
            char motivo[256];
            ERR_error_string_n(e, motivo, sizeof motivo);
            return comune::fallisce(motivo);
        }
        ++letti;
        // The name and the data are freed right after the call, so the callback must not keep the
        // span or the name.
        const bool avanti = blocco(nome, std::span<const unsigned char>(dati, static_cast<std::size_t>(lunghezza)));
        OPENSSL_free(nome);
        OPENSSL_free(intestazione);
        OPENSSL_free(dati);
        if (!avanti) return letti;
    }
}

}  // namespace cloud_link::pem
