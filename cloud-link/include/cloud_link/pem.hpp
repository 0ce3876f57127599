#pragma once
// The blocks of a PEM text as OpenSSL's reader sees them: the one walk over the certificate texts
// the links trust (the compiled-in roots, an organisation's own authority).
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include <comune/errore.hpp>

namespace cloud_link::pem {

// Hands each block's name and bytes to `blocco`, in order, until the text has no more blocks or
// `blocco` answers false. The number of blocks read; an error (OpenSSL's reason) when a block is
// damaged. Text before, between and after the blocks is ignored, as OpenSSL does.
comune::Risultato<std::size_t> per_ogni_blocco(
    std::string_view testo, const std::function<bool(std::string_view nome, std::span<const unsigned char> dati)>& blocco);

}  // namespace cloud_link::pem
