// Small files over the game connection are read as the listed regular files of their pack, without
// waiting and never beyond the size they were listed with; anything else in their place is refused
// like a deleted file, named, and makes the packs listed again.
#include "PlayersFixture.h"
#include "../foundation/PlacedFiles.h"
#include "content/AssetPack.h"
#include "content/Requirements.h"
#include "foundation/Utils.h"
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

// Each case puts something different at the listed path. Only a regular file inside the pack is
// sent, and at most its listed size of it.
TEST_F(PlayersTest, ASmallFileIsSentOnlyAsTheListedRegularFileOfItsPack)
{
    char folder[] = "/tmp/kelvo-small-files-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    fs::create_directories("outside");
    std::ofstream("outside/secret.txt") << "SECRET!";
    const struct
    {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string sent;   // the content sent; empty: refused
        const char* logged; // the Error line's reason
    } cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "",
         "it is not a regular file"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "", "it is a folder, not a file"},
        {"a link that leads nowhere", [](const fs::path& p) { fs::create_symlink("nowhere.png", p); }, "",
         "it is a link that leads nowhere"},
        {"a link to a file outside the pack",
         [](const fs::path& p) { fs::create_symlink(fs::absolute("outside/secret.txt"), p); }, "",
         "it leads outside its folder"},
        {"the listed file grown since", [](const fs::path& p) { std::ofstream(p) << "PNGDATA" << std::string(100, 'x'); },
         "PNGDATA", nullptr},
    };
    Connect(4);
    Receive(4, Identify("eve"));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Assets is rebuilt in every case, so the previous case's FIFO, folder or link is gone.
        fs::remove_all("Assets");
        fs::create_directories("Assets/mypack/textures");
        const fs::path file = "Assets/mypack/textures/a.png";
        c.make(file);
        g_AssetPacks.clear();
        auto pack = std::make_unique<KelvoAssetPack>("mypack");
        // The entry is listed with Hash31("PNGDATA") and a size of 7.
        pack->cached_files.push_back({Hash31("PNGDATA"), "a.png", "mypack\\textures", 1, 7, nullptr});
        g_AssetPacks["mypack"] = std::move(pack);
        KelvoRequirements::Rebuild();
        std::vector<uint8_t> m{3, 3};
        const auto t = Text("mypack\\textures\\a.png");
        m.insert(m.end(), t.begin(), t.end());
        m.push_back(1);
        sent.Sent.clear();
        log.Take();
        // The request must finish without waiting on the file, for example without blocking to
        // open the FIFO.
        EXPECT_TRUE(kelvo::test::EndsWithoutWaitingOn({file}, [&] { Receive(4, m); }));
        const auto files = sent.To(4, {4, 1});
        const auto refusals = sent.To(4, {3, 4});
        if (c.sent.empty())
        {
            EXPECT_TRUE(files.empty());
            EXPECT_EQ(refusals.size(), 1u);
            // The error line names the file and, in parentheses, the reason for the refusal.
            EXPECT_EQ(log.Count(std::string("Failed to read file 'Assets/mypack/textures/a.png' to send to client (") +
                                    c.logged + ").",
                                "[error]"),
                      1);
            EXPECT_TRUE(g_RequirementsDirty.load()) << "listed again, like a deleted file";
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(refusals.empty());
        const auto& b = files[0].Bytes;
        NetReader r(b.data(), b.size(), 6);
        EXPECT_EQ(r.ReadString(), "textures\\a.png");
        EXPECT_EQ(r.ReadString(), "mypack");
        EXPECT_EQ(r.ReadString(), c.sent);
    }
    g_AssetPacks.clear();
    KelvoRequirements::Reset();
    fs::current_path(previous);
    fs::remove_all(folder);
}
