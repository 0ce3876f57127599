#pragma once
// The key storage of the Windows cryptography API (providers, persisted keys, sign, export), on
// this system. The platform provider (the TPM) is never available here; the software provider keeps
// one PEM file per persisted key in a folder of the layer that only its owner can enter:
//   <cartella_piattaforma>/chiavi/<macchina | utente-UID>/<key name>.pem
// Calls follow the Windows shape: a status code as result (0 = success), handles as out values,
// and an empty output buffer to ask how many bytes the answer takes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace piattaforma::chiavi {

// SECURITY_STATUS: 0 on success, else an NTE_* or TBS_* code.
using Stato = std::uint32_t;
// NCRYPT_PROV_HANDLE / NCRYPT_KEY_HANDLE; 0 is never a valid handle.
using Maniglia = std::uintptr_t;

inline constexpr Stato OK = 0;
inline constexpr Stato NTE_BAD_FLAGS = 0x80090009;
inline constexpr Stato NTE_BAD_TYPE = 0x8009000A;
inline constexpr Stato NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr Stato NTE_EXISTS = 0x8009000F;
inline constexpr Stato NTE_BAD_PROVIDER = 0x80090013;
inline constexpr Stato NTE_BAD_KEYSET = 0x80090016;
inline constexpr Stato NTE_INVALID_HANDLE = 0x80090026;
inline constexpr Stato NTE_INVALID_PARAMETER = 0x80090027;
inline constexpr Stato NTE_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr Stato NTE_NOT_SUPPORTED = 0x80090029;
inline constexpr Stato NTE_INTERNAL_ERROR = 0x8009002D;
inline constexpr Stato NTE_PERM = 0x80090010;
inline constexpr Stato TBS_E_TPM_NOT_FOUND = 0x8028400F;

inline constexpr std::uint32_t NCRYPT_MACHINE_KEY_FLAG = 0x20;
inline constexpr std::uint32_t NCRYPT_SILENT_FLAG = 0x40;

inline constexpr std::string_view MS_PLATFORM_CRYPTO_PROVIDER = "Microsoft Platform Crypto Provider";
inline constexpr std::string_view MS_KEY_STORAGE_PROVIDER = "Microsoft Software Key Storage Provider";

inline constexpr std::string_view BCRYPT_ECDSA_P256_ALGORITHM = "ECDSA_P256";
inline constexpr std::string_view BCRYPT_ECDSA_P384_ALGORITHM = "ECDSA_P384";
inline constexpr std::string_view BCRYPT_ECCPUBLIC_BLOB = "ECCPUBLICBLOB";
// BCRYPT_ECCKEY_BLOB magics: "ECS1" and "ECS3".
inline constexpr std::uint32_t BCRYPT_ECDSA_PUBLIC_P256_MAGIC = 0x31534345;
inline constexpr std::uint32_t BCRYPT_ECDSA_PUBLIC_P384_MAGIC = 0x33534345;

// NCryptOpenStorageProvider.
Stato apri_provider(Maniglia& provider, std::string_view nome, std::uint32_t flag);
// NCryptOpenKey: an existing persisted key; NTE_BAD_KEYSET when there is none of that name.
Stato apri_chiave(Maniglia provider, Maniglia& chiave, std::string_view nome, std::uint32_t spec_legacy,
                  std::uint32_t flag);
// NCryptCreatePersistedKey: a key that lives once finalized; NTE_EXISTS when the name is taken.
Stato crea_chiave_persistente(Maniglia provider, Maniglia& chiave, std::string_view algoritmo, std::string_view nome,
                              std::uint32_t spec_legacy, std::uint32_t flag);
// NCryptFinalizeKey: generates the pair and stores it.
Stato finalizza_chiave(Maniglia chiave, std::uint32_t flag);
// NCryptSignHash (ECDSA, no padding information): the signature as r then s. With an empty
// `firma` only `scritti` is set, to the size the signature takes.
Stato firma_hash(Maniglia chiave, std::span<const std::uint8_t> hash, std::span<std::uint8_t> firma,
                 std::uint32_t& scritti, std::uint32_t flag);
// NCryptExportKey without an export key: the blob of `tipo_blob`. Same size rule as above.
Stato esporta_chiave(Maniglia chiave, std::string_view tipo_blob, std::span<std::uint8_t> blob,
                     std::uint32_t& scritti, std::uint32_t flag);
// NCryptFreeObject, for provider and key handles alike.
Stato libera(Maniglia oggetto);
// NCryptDeleteKey: removes the persisted key and frees the handle.
Stato cancella_chiave(Maniglia chiave, std::uint32_t flag);

// The system's text for a status, followed by the code: "Keyset inesistente (0x80090016)".
std::string testo_stato(Stato stato);

}  // namespace piattaforma::chiavi
