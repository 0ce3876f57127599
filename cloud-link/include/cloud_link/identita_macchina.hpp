#pragma once
// The permanent link's identity: the identity file and the machine key of the key storage, as the
// identity component loads them, with the machine key as the link's signer.
#include <filesystem>

#include <boost/asio/any_io_executor.hpp>

#include <cloud_link/collegamento.hpp>

namespace cloud_link::collegamento {

// identita::carica_identita, in the link's terms.
EsitoIdentita carica_identita_di_macchina(const std::filesystem::path& cartella, bool chiave_di_macchina);

// The permanent link with the machine identity.
Collegamento avvia(boost::asio::any_io_executor ex, ConfigurazioneCollegamento config);

}  // namespace cloud_link::collegamento
