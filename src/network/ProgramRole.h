// The roles a program plays on the network: the server, or a game client joined to one. Hooks are
// listed by the roles that call them, so each program checks at start the providers it needs.
#pragma once

#include <cstdint>

namespace kelvo::network
{
enum class ProgramRole : uint8_t
{
    Server = 1,
    Client = 2,
};
// Role masks of the hook lists.
inline constexpr uint8_t kServerRole = static_cast<uint8_t>(ProgramRole::Server);
inline constexpr uint8_t kClientRole = static_cast<uint8_t>(ProgramRole::Client);
inline constexpr uint8_t kBothRoles = kServerRole | kClientRole;
} // namespace kelvo::network
