// Ticket issue and verification: HMAC-SHA256 keyed by the shared secret over a domain tag, the
// SteamID and the expiry, carried as 96 lower-case hex characters; and the server's secret file.
#include "platform/steam/AuthTicket.h"

#include "foundation/Log.h"
#include "foundation/PersonFile.h"
#include "foundation/Utils.h"
#include "platform/steam/ByteForms.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <mutex>
#include <unistd.h>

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

// Long enough that guessing is hopeless, short enough to paste into an environment variable.
constexpr size_t kSecretBytes = 32;

std::mutex g_ServerSecretMutex;
std::string g_ServerSecret; // set by PrepareServerSecret

// The text's first line, without surrounding blanks.
std::string FirstLine(std::string text)
{
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos)
        text.resize(end);
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The secret in the file; empty when it is missing or holds none. The file is opened without
// blocking and read only as a regular file of a secret file's size (a FIFO or a device in its place
// must not hold the start or a join); one that cannot be read is named in an Error line.
std::string SecretInFile(const std::string& path)
{
    std::string text;
    std::string why;
    const PersonFileState state = ReadPersonFile(path, kSecretFileBound, text, why);
    if (state == PersonFileState::Refused)
        Log(KelvoLog::Error, "The authentication secret file '%s' cannot be read: %s", path.c_str(), why.c_str());
    return state == PersonFileState::Read ? FirstLine(std::move(text)) : std::string();
}

std::string ProgramFolder()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return {};
    std::string text(path, static_cast<size_t>(length));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

std::optional<std::string> Secret()
{
    std::string secret = CurrentAuthSecret();
    if (secret.empty())
        return std::nullopt;
    return secret;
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

std::string CurrentAuthSecret()
{
    const char* value = std::getenv(kAuthSecretVariable);
    if (value != nullptr && *value != '\0')
        return value;
    {
        std::lock_guard lock(g_ServerSecretMutex);
        if (!g_ServerSecret.empty())
            return g_ServerSecret;
    }
    std::string secret = SecretInFile(kAuthSecretFileName);
    if (secret.empty())
    {
        const std::string folder = ProgramFolder();
        if (!folder.empty())
            secret = SecretInFile(folder + "/../run/" + kAuthSecretFileName);
    }
    return secret;
}

ServerSecretResult PrepareServerSecret(const std::string& folder)
{
    ServerSecretResult result;
    const char* value = std::getenv(kAuthSecretVariable);
    if (value != nullptr && *value != '\0')
    {
        result.source = ServerSecretResult::Environment;
        return result;
    }
    result.path = (folder.empty() ? std::string(".") : folder) + "/" + kAuthSecretFileName;
    std::string text;
    std::string why;
    const PersonFileState state = ReadPersonFile(result.path, kSecretFileBound, text, why);
    std::string secret = state == PersonFileState::Read ? FirstLine(text) : std::string();
    // A file that is there but cannot be read, or holds text but no secret on its first line, may
    // be the secret every client holds: a new one would refuse them all. It is left as it is.
    if (state == PersonFileState::Read && secret.empty() && text.find_first_not_of(" \t\r\n") != std::string::npos)
        why = "its first line holds no secret";
    if (state == PersonFileState::Refused || !why.empty())
    {
        result.source = ServerSecretResult::Failed;
        result.unreadable = true;
        result.error = "it cannot be read (" + why + "), and it is left as it is";
        return result;
    }
    result.source = ServerSecretResult::FileRead;
    if (secret.empty())
    {
        uint8_t bytes[kSecretBytes];
        if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        {
            result.source = ServerSecretResult::Failed;
            result.error = "no random bytes";
            return result;
        }
        secret = ToHexText(bytes, sizeof(bytes));
        // Written under a fresh temporary name with mode 0600 from the start, then renamed: the
        // secret is never readable by others, a half-written file never stands under the real name,
        // and no file or link of a fixed name beside it is written through.
        if (!WriteFileAtomically(result.path, secret + "\n", 0600, result.error))
        {
            result.source = ServerSecretResult::Failed;
            return result;
        }
        result.source = ServerSecretResult::FileMade;
    }
    std::lock_guard lock(g_ServerSecretMutex);
    g_ServerSecret = secret;
    return result;
}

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
