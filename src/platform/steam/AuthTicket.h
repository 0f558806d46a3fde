// Authentication tickets: HMAC-SHA256 over a SteamID and an expiry time, keyed by a shared secret:
// the environment variable KELVO_AUTH_SECRET, else the secret file the server writes beside its
// settings. Without a secret nothing is issued or accepted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/steam/SteamTypes.h"

namespace kelvo::steam
{

inline constexpr const char* kAuthSecretVariable = "KELVO_AUTH_SECRET";
// The file (beside Config.toml) that holds the server's secret when the variable is not set.
inline constexpr const char* kAuthSecretFileName = "AuthSecret.txt";
inline constexpr std::chrono::seconds kDefaultTicketLifetime{300};
// A ticket is printable text (it travels inside a text field of the client's identification).
inline constexpr size_t kAuthTicketLength = 96;

// What the server start did about its secret.
struct ServerSecretResult
{
    enum Source
    {
        Environment, // KELVO_AUTH_SECRET is set; no file is read or written
        FileRead,    // an existing secret file was read
        FileMade,    // a new random secret was written to the file (mode 0600)
        Failed,      // no secret: error holds why
    } source = Failed;
    std::string path;  // the secret file (FileRead, FileMade, Failed)
    std::string error;
    // Failed because the file exists but cannot be read (or holds no secret on its first line): it
    // is left as it is, and the start must not go on as if there were no secret.
    bool unreadable = false;
};

// The server side, at its start: without KELVO_AUTH_SECRET, reads the secret file in folder or,
// when nothing has its name (or it holds only blanks), makes it with a random secret, and uses that
// secret for this process. A file that is there but cannot be read is never replaced (Failed,
// unreadable).
ServerSecretResult PrepareServerSecret(const std::string& folder);

// The secret this process signs and checks with: KELVO_AUTH_SECRET; else the one the server start
// prepared; else (a client program) the secret file in the current folder, then in "run/" beside
// the program's build folder, where `make run` starts the server. Empty when there is none.
std::string CurrentAuthSecret();

// The client side: a ticket for steamId that expires after lifetime. Empty when no secret is set.
std::optional<std::string> IssueAuthTicket(uint64_t steamId,
                                           std::chrono::seconds lifetime = kDefaultTicketLifetime);

// The server side: the verdict for a ticket presented by steamId, at the given wall-clock time.
AuthResponse VerifyAuthTicket(const void* ticket, size_t length, uint64_t steamId,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace kelvo::steam
