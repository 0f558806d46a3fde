// Ticket issue and verification: HMAC-SHA256 keyed by KELVO_AUTH_SECRET over a domain tag, the
// SteamID and the expiry, carried as 96 lower-case hex characters.
#include "platform/steam/AuthTicket.h"

#include "platform/steam/ByteForms.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <vector>
#include <cstdlib>
#include <cstring>

namespace kelvo::steam
{

namespace
{
constexpr char kDomainTag[] = "kelvo-auth-ticket-v1";
constexpr size_t kBodySize = 16;   // u64 SteamID + i64 expiry (seconds since the epoch), little-endian
constexpr size_t kMacSize = 32;
constexpr size_t kTicketBytes = kBodySize + kMacSize;
static_assert(kTicketBytes * 2 == kAuthTicketLength);

std::optional<std::string> Secret()
{
    const char* value = std::getenv(kAuthSecretVariable);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

bool Mac(const std::string& secret, const uint8_t* body, uint8_t* out)
{
    uint8_t input[sizeof(kDomainTag) + kBodySize];
    std::memcpy(input, kDomainTag, sizeof(kDomainTag));
    std::memcpy(input + sizeof(kDomainTag), body, kBodySize);
    unsigned int length = 0;
    return HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), input, sizeof(input), out, &length) !=
               nullptr &&
           length == kMacSize;
}

} // namespace

std::optional<std::string> IssueAuthTicket(uint64_t steamId, std::chrono::seconds lifetime)
{
    std::optional<std::string> secret = Secret();
    if (!secret)
        return std::nullopt;
    std::array<uint8_t, kTicketBytes> bytes{};
    int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() + lifetime).time_since_epoch())
                         .count();
    PutLE64(bytes.data(), steamId);
    PutLE64(bytes.data() + 8, static_cast<uint64_t>(expiry));
    if (!Mac(*secret, bytes.data(), bytes.data() + kBodySize))
        return std::nullopt;
    return ToHexText(bytes.data(), bytes.size());
}

AuthResponse VerifyAuthTicket(const void* ticket, size_t length, uint64_t steamId,
                              std::chrono::system_clock::time_point now)
{
    std::optional<std::string> secret = Secret();
    if (!secret)
        return AuthResponse::NoSecret;
    if (ticket == nullptr || length != kAuthTicketLength)
        return AuthResponse::Malformed;
    std::vector<uint8_t> bytes;
    if (!FromHexText(static_cast<const char*>(ticket), length, &bytes) || bytes.size() != kTicketBytes)
        return AuthResponse::Malformed;
    // The signature is checked before any field is believed.
    uint8_t expected[kMacSize];
    if (!Mac(*secret, bytes.data(), expected) || CRYPTO_memcmp(expected, bytes.data() + kBodySize, kMacSize) != 0)
        return AuthResponse::Forged;
    if (GetLE64(bytes.data()) != steamId)
        return AuthResponse::WrongSteamID;
    int64_t expiry = static_cast<int64_t>(GetLE64(bytes.data() + 8));
    int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (nowSeconds >= expiry)
        return AuthResponse::Expired;
    return AuthResponse::OK;
}

} // namespace kelvo::steam
