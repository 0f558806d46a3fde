// Ticket issue and verification: HMAC-SHA256 keyed by the shared secret over a domain tag, the
// SteamID and the expiry, carried as 96 lower-case hex characters; and the server's secret file.
#include "platform/steam/AuthTicket.h"

#include "platform/steam/ByteForms.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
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
// A secret file larger than this is not a secret file.
constexpr std::streamsize kSecretFileLimit = 4096;

std::mutex g_ServerSecretMutex;
std::string g_ServerSecret; // set by PrepareServerSecret

// The file's first line, without surrounding blanks; empty when the file is missing or unreadable.
std::string ReadSecretFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {};
    std::string text(static_cast<size_t>(kSecretFileLimit), '\0');
    file.read(text.data(), kSecretFileLimit);
    text.resize(static_cast<size_t>(file.gcount()));
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos)
        text.resize(end);
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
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
    std::string secret = ReadSecretFile(kAuthSecretFileName);
    if (secret.empty())
    {
        const std::string folder = ProgramFolder();
        if (!folder.empty())
            secret = ReadSecretFile(folder + "/../run/" + kAuthSecretFileName);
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
    std::string secret = ReadSecretFile(result.path);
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
        // Written under a temporary name with mode 0600 from the start, then renamed: the secret is
        // never readable by others, and a half-written file never stands under the real name.
        const std::string temporary = result.path + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string line = secret + "\n";
        const bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                             ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                             ::fsync(fd) == 0;
        const int saved = errno;
        if (fd >= 0)
            ::close(fd);
        if (!written || ::rename(temporary.c_str(), result.path.c_str()) != 0)
        {
            result.error = std::strerror(written ? errno : saved);
            ::unlink(temporary.c_str());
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
