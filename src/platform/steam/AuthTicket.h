// Authentication tickets: HMAC-SHA256 over a SteamID and an expiry time, keyed by the shared secret
// in the environment variable KELVO_AUTH_SECRET. Without a secret nothing is issued or accepted.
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
inline constexpr std::chrono::seconds kDefaultTicketLifetime{300};
// A ticket is printable text (it travels inside a text field of the client's identification).
inline constexpr size_t kAuthTicketLength = 96;

// The client side: a ticket for steamId that expires after lifetime. Empty when no secret is set.
std::optional<std::string> IssueAuthTicket(uint64_t steamId,
                                           std::chrono::seconds lifetime = kDefaultTicketLifetime);

// The server side: the verdict for a ticket presented by steamId, at the given wall-clock time.
AuthResponse VerifyAuthTicket(const void* ticket, size_t length, uint64_t steamId,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace kelvo::steam
