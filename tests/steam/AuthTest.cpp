// Ticket authentication: what verifies, what fails, and that nothing passes without a secret.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "foundation/PersonFile.h"
#include "platform/steam/AuthTicket.h"
#include "platform/steam/GameServer.h"

#include "../foundation/PlacedFiles.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace kelvo::steam
{
namespace
{
using namespace std::chrono_literals;

constexpr uint64_t kPlayer = 76561190000000123ull;

class SecretScope
{
public:
    explicit SecretScope(const char* secret)
    {
        if (secret != nullptr)
            setenv(kAuthSecretVariable, secret, 1);
        else
            unsetenv(kAuthSecretVariable);
    }
    ~SecretScope() { unsetenv(kAuthSecretVariable); }
};

std::string Flip(std::string text, size_t at)
{
    text[at] = text[at] == '0' ? '1' : '0';
    return text;
}

TEST(SteamAuth, TicketVerdicts)
{
    SecretScope secret("correct horse battery staple");
    std::string valid = IssueAuthTicket(kPlayer).value();
    ASSERT_EQ(valid.size(), kAuthTicketLength);
    std::string expired = IssueAuthTicket(kPlayer, -1s).value();
    std::string otherPlayers = IssueAuthTicket(kPlayer + 1).value();
    std::string otherKey;
    {
        SecretScope other("another secret");
        otherKey = IssueAuthTicket(kPlayer).value();
    }
    setenv(kAuthSecretVariable, "correct horse battery staple", 1);

    struct Case
    {
        const char* name;
        std::string ticket;
        uint64_t steamId;
        AuthResponse expected;
    };
    const Case cases[] = {
        {"valid", valid, kPlayer, AuthResponse::OK},
        {"presented by another SteamID", valid, kPlayer + 1, AuthResponse::WrongSteamID},
        {"another player's ticket", otherPlayers, kPlayer, AuthResponse::WrongSteamID},
        {"expired", expired, kPlayer, AuthResponse::Expired},
        {"signed with another key", otherKey, kPlayer, AuthResponse::Forged},
        {"SteamID field altered", Flip(valid, 1), kPlayer, AuthResponse::Forged},
        {"expiry field altered", Flip(valid, 20), kPlayer, AuthResponse::Forged},
        {"signature altered", Flip(valid, 90), kPlayer, AuthResponse::Forged},
        {"empty", "", kPlayer, AuthResponse::Malformed},
        {"cut short", valid.substr(0, 95), kPlayer, AuthResponse::Malformed},
        {"not hex", std::string(kAuthTicketLength, 'z'), kPlayer, AuthResponse::Malformed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyAuthTicket(c.ticket.data(), c.ticket.size(), c.steamId), c.expected);
    }
    // A ticket is good until its expiry (whole seconds) and no longer.
    EXPECT_EQ(VerifyAuthTicket(valid.data(), valid.size(), kPlayer, std::chrono::system_clock::now() + 290s),
              AuthResponse::OK);
    EXPECT_EQ(VerifyAuthTicket(valid.data(), valid.size(), kPlayer, std::chrono::system_clock::now() + 301s),
              AuthResponse::Expired);
}

TEST(SteamAuth, WithoutASecretNothingIsIssuedOrAccepted)
{
    std::string valid;
    {
        SecretScope secret("s");
        valid = IssueAuthTicket(kPlayer).value();
    }
    for (const char* missing : {static_cast<const char*>(nullptr), ""})
    {
        SecretScope secret(missing);
        EXPECT_FALSE(IssueAuthTicket(kPlayer).has_value());
        EXPECT_EQ(VerifyAuthTicket(valid.data(), valid.size(), kPlayer), AuthResponse::NoSecret);
    }
}

struct AuthReceiver
{
    void On(AuthTicketResponse* response) { responses.push_back(*response); }
    std::vector<AuthTicketResponse> responses;
};

// A secret file that is there but cannot be read, or holds text but no secret on its first line,
// may hold the secret every client has: it is never replaced by a new one. The start learns that it
// could not be read (and why), and the file stays as it was, with nothing written beside it.
TEST(SteamAuth, ASecretFileThatCannotBeReadIsNeverReplaced)
{
    namespace fs = std::filesystem;
    SecretScope none(nullptr);
    const fs::path folder = fs::temp_directory_path() / ("kelvo-secret-" + std::to_string(::getpid()));
    const fs::path file = folder / kAuthSecretFileName;
    struct Case
    {
        const char* label;
        const char* reason;
        std::function<void()> place;
    };
    std::vector<Case> cases;
    for (const kelvo::test::PlacedCase& c : kelvo::test::kPlacedCases)
        cases.push_back({c.label, c.reason, [&file, c] { kelvo::test::Place(c.kind, file, kSecretFileBound); }});
    cases.push_back({"text with a blank first line", "its first line holds no secret",
                     [&file] { std::ofstream(file, std::ios::binary) << "\n  the-secret-on-line-two\n"; }});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.place();
        const fs::file_type placed = fs::symlink_status(file).type();
        ServerSecretResult result;
        {
            kelvo::test::FifoRelease release(placed == fs::file_type::fifo ? std::vector<fs::path>{file}
                                                                           : std::vector<fs::path>{});
            result = PrepareServerSecret(folder.string());
        }
        EXPECT_EQ(result.source, ServerSecretResult::Failed);
        EXPECT_TRUE(result.unreadable);
        EXPECT_EQ(result.path, file.string());
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
        EXPECT_EQ(fs::symlink_status(file).type(), placed);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1) << "nothing beside it";
    }
    fs::remove_all(folder);
}

TEST(SteamAuth, SessionsAnswerThroughCallback143)
{
    SecretScope secret("k");
    ASSERT_TRUE(GameServerInit(0, 0, 0, 0, ServerMode::AuthenticationAndSecure, "1.0.0"));
    AuthReceiver receiver;
    {
        CallbackMember<AuthReceiver, AuthTicketResponse> callback(&receiver, &AuthReceiver::On);
        GameServer& server = *SteamGameServer();
        std::string valid = IssueAuthTicket(kPlayer).value();
        std::string forged = Flip(valid, 70);

        EXPECT_EQ(server.BeginAuthSession(valid.data(), static_cast<int>(valid.size()), kPlayer), BeginAuthResult::OK);
        EXPECT_EQ(server.BeginAuthSession(valid.data(), static_cast<int>(valid.size()), kPlayer),
                  BeginAuthResult::DuplicateRequest);
        EXPECT_EQ(server.BeginAuthSession(forged.data(), static_cast<int>(forged.size()), kPlayer + 1),
                  BeginAuthResult::OK);
        EXPECT_EQ(server.BeginAuthSession("", 0, kPlayer + 2), BeginAuthResult::InvalidTicket);
        EXPECT_EQ(server.BeginAuthSession(nullptr, 5, kPlayer + 2), BeginAuthResult::InvalidTicket);
        EXPECT_TRUE(receiver.responses.empty());   // verdicts wait for RunCallbacks

        GameServerRunCallbacks();
        ASSERT_EQ(receiver.responses.size(), 2u);
        EXPECT_EQ(receiver.responses[0].steamId, kPlayer);
        EXPECT_EQ(receiver.responses[0].response, AuthResponse::OK);
        EXPECT_EQ(receiver.responses[1].steamId, kPlayer + 1);
        EXPECT_NE(receiver.responses[1].response, AuthResponse::OK);

        EXPECT_TRUE(server.HasAuthSession(kPlayer));
        server.EndAuthSession(kPlayer);
        EXPECT_FALSE(server.HasAuthSession(kPlayer));
        EXPECT_EQ(server.BeginAuthSession(valid.data(), static_cast<int>(valid.size()), kPlayer), BeginAuthResult::OK);
    }
    GameServerShutdown();
}

} // namespace
} // namespace kelvo::steam
