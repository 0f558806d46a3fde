// Saves of persistent data: the calls of one tick are one save, a save renders only the values
// that changed, the file reads as the whole-file writer wrote it, and nothing waiting is lost when
// a package ends.
#include "PackageTestSupport.h"

#include "foundation/FileWriter.h"
#include "network/Seams.h"

#include <fstream>
#include <sstream>

using kelvo::test::PackageTest;
namespace fs = std::filesystem;

namespace
{
class PersistentSaveTest : public PackageTest
{
protected:
    void SetUp() override
    {
        PackageTest::SetUp();
        services_ = PackageServices();
        InstallPackageHooks();
        // The tick's timer and HTTP passes have no provider here, and nothing for them to do.
        PackageServices().timers_armed = [] { return false; };
        PackageServices().http_results_waiting = [] { return false; };
        AddFixture("persist");
    }
    void TearDown() override
    {
        PackageTest::TearDown();
        PackageServices() = services_;
        kelvo::network::ResetHooks();
    }

    // The package work of one server tick, then the writer's thread done with what it got.
    static void Tick()
    {
        kelvo::network::Hooks().TickPackages(0.033f);
        kelvo::WaitForFileWrites();
    }
    std::string Saved() const
    {
        std::ifstream in(PackagePath("persist") / "PersistentData.toml", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static int SaveLines()
    {
        int n = 0;
        for (const auto& line : kelvo::test::RecordedLines())
            if (line.text.find("Saving Persistent Data from package 'persist'...") != std::string::npos)
                ++n;
        return n;
    }

    PackageServiceHooks services_;
};

TEST_F(PersistentSaveTest, TheCallsOfOneTickAreOneSaveWithAllOfThem)
{
    ASSERT_NE(LoadPackage("persist", false, false, ""), nullptr) << AllLines();
    Eval("persist", R"(
        for i = 1, 100 do
            Package.SetPersistentData("k" .. (i % 10), i)
        end
        Package.SetPersistentData("k0", nil)
        Package.SetPersistentData("text", "last")
    )");
    // Scripts read every change at once, before any save.
    EXPECT_EQ(EvalString("persist", "local d = Package.GetPersistentData() return d.k9 .. tostring(d.k0) .. d.text"),
              "99nillast");
    EXPECT_EQ(SaveLines(), 0) << "saved before the tick ended";
    Tick();
    EXPECT_EQ(SaveLines(), 1) << AllLines();
    EXPECT_EQ(Saved(), "k1 = 91\nk2 = 92\nk3 = 93\nk4 = 94\nk5 = 95\nk6 = 96\nk7 = 97\nk8 = 98\nk9 = 99\n"
                       "text = \"last\"\n");
    // A tick with no change saves nothing.
    Tick();
    EXPECT_EQ(SaveLines(), 1);
}

TEST_F(PersistentSaveTest, ASaveRendersOnlyTheValuesThatChanged)
{
    KelvoPackage* package = LoadPackage("persist", false, false, "");
    ASSERT_NE(package, nullptr) << AllLines();
    Eval("persist", "Package.SetPersistentData('big', string.rep('x', 100000))");
    Tick();
    const std::uint64_t before = package->GetPersistentDataFile().ValuesRendered();
    // A hundred small calls over ten keys beside the large value: ten values rendered, once each.
    Eval("persist", "for i = 1, 100 do Package.SetPersistentData('n' .. (i % 10), i) end");
    Tick();
    EXPECT_EQ(package->GetPersistentDataFile().ValuesRendered() - before, 10u);
    const std::string saved = Saved();
    EXPECT_EQ(saved.rfind("big = \"" + std::string(100000, 'x') + "\"\nn0 = 100\nn1 = 91\n", 0), 0u)
        << saved.substr(0, 200);
    EXPECT_EQ(saved.substr(saved.size() - 16), "n8 = 98\nn9 = 99\n");
}

TEST_F(PersistentSaveTest, TheFileReadsAsTheWholeFileWriterWroteItWithWhatWasReadKept)
{
    // Written by hand: unsorted, a key that needs quotes; values the package never sets again
    // must come out of each save as they were read.
    std::ofstream(PackagePath("persist") / "PersistentData.toml", std::ios::binary)
        << "zeta = [1, 2.5, \"three\"]\n\"two words\" = { b = 1, a = \"x\" }\nB = \"Vector(1, 2, 3)\"\n";
    KelvoPackage* package = LoadPackage("persist", false, false, "");
    ASSERT_NE(package, nullptr) << AllLines();
    Eval("persist", R"(
        Package.SetPersistentData("alpha", 0.1)
        Package.SetPersistentData("quote", 'say "hi"')
        Package.SetPersistentData("where", Rotator(1, 2.5, -3))
    )");
    Tick();
    const std::string expected = "B = \"Vector(1.000000, 2.000000, 3.000000)\"\n"
                                 "alpha = 0.1\n"
                                 "quote = \"say \\\"hi\\\"\"\n"
                                 "\"two words\" = {a = \"x\", b = 1}\n"
                                 "where = \"Rotator(1.000000, 2.500000, -3.000000)\"\n"
                                 "zeta = [1, 2.5, \"three\"]\n";
    EXPECT_EQ(Saved(), expected);

    // A reload reads the file again into the data it holds: a key found only in the file joins it,
    // and the next save keeps it.
    std::ofstream(PackagePath("persist") / "PersistentData.toml", std::ios::binary | std::ios::app)
        << "added = true\n";
    package->Reload();
    Eval("persist", "Package.SetPersistentData('alpha', nil)");
    Tick();
    EXPECT_EQ(Saved(), "B = \"Vector(1.000000, 2.000000, 3.000000)\"\n"
                       "added = true\n"
                       "quote = \"say \\\"hi\\\"\"\n"
                       "\"two words\" = {a = \"x\", b = 1}\n"
                       "where = \"Rotator(1.000000, 2.500000, -3.000000)\"\n"
                       "zeta = [1, 2.5, \"three\"]\n");
}

// A script's text comes back as that text and its value as that value, across a reload (which
// keeps what it holds) and a restart (which reads the file alone); what was written before, and
// forms typed by hand, read as the values they always did.
TEST_F(PersistentSaveTest, TextsAndValuesComeBackAsTheyWereStored)
{
    std::ofstream(PackagePath("persist") / "PersistentData.toml", std::ios::binary)
        << "old = \"Vector(4.000000, 5.000000, 6.000000)\"\ntyped = \"Rotator(0, 90, 0)\"\n";
    ASSERT_NE(LoadPackage("persist", false, false, ""), nullptr) << AllLines();
    Eval("persist", R"LUA(
        Package.SetPersistentData("userstr", "Vector(4, 5, 6)")
        Package.SetPersistentData("written", "Rotator(1.000000, 2.000000, 3.000000)")
        Package.SetPersistentData("vec", Vector(4, 5, 6))
        Package.SetPersistentData("list", { "Color(1, 0, 0, 1)", Color(1, 0, 0, 1), "Vector2D(1, 2)" })
    )LUA");
    Tick();
    EXPECT_EQ(Saved(), "list = ['Color(1, 0, 0, 1)', \"Color(1.000000, 0.000000, 0.000000, 1.000000)\", "
                       "'Vector2D(1, 2)']\n"
                       "old = \"Vector(4.000000, 5.000000, 6.000000)\"\n"
                       "typed = \"Rotator(0.000000, 90.000000, 0.000000)\"\n"
                       "userstr = 'Vector(4, 5, 6)'\n"
                       "vec = \"Vector(4.000000, 5.000000, 6.000000)\"\n"
                       "written = 'Rotator(1.000000, 2.000000, 3.000000)'\n");
    const char* describe = R"LUA(
        local fields = { Vector = { "X", "Y", "Z" }, Rotator = { "Pitch", "Yaw", "Roll" },
                         Color = { "R", "G", "B", "A" }, Vector2D = { "X", "Y" } }
        local function describe(v)
            if type(v) == "string" then return "text " .. v end
            for name, names in pairs(fields) do
                if getmetatable(v) == _G[name] then
                    local numbers = {}
                    for i, f in ipairs(names) do numbers[i] = string.format("%g", v[f]) end
                    return name .. " " .. table.concat(numbers, " ")
                end
            end
            local items = {}
            for i, item in ipairs(v) do items[i] = describe(item) end
            return "[" .. table.concat(items, "; ") .. "]"
        end
        local data, keys, out = Package.GetPersistentData(), {}, {}
        for key in pairs(data) do keys[#keys + 1] = key end
        table.sort(keys)
        for _, key in ipairs(keys) do out[#out + 1] = key .. ": " .. describe(data[key]) end
        return table.concat(out, "\n")
    )LUA";
    const std::string expected = "list: [text Color(1, 0, 0, 1); Color 1 0 0 1; text Vector2D(1, 2)]\n"
                                 "old: Vector 4 5 6\n"
                                 "typed: Rotator 0 90 0\n"
                                 "userstr: text Vector(4, 5, 6)\n"
                                 "vec: Vector 4 5 6\n"
                                 "written: text Rotator(1.000000, 2.000000, 3.000000)";
    EXPECT_EQ(EvalString("persist", describe), expected);
    FindLoadedPackage("persist")->Reload();
    EXPECT_EQ(EvalString("persist", describe), expected) << "after a reload";
    UnloadAllPackages();
    ASSERT_NE(LoadPackage("persist", false, false, ""), nullptr) << AllLines();
    EXPECT_EQ(EvalString("persist", describe), expected) << "after a restart";
}

TEST_F(PersistentSaveTest, WhatWaitsForTheTickIsOnDiskWhenThePackageEnds)
{
    // Each way a package ends, with a change made after the last tick.
    struct Case
    {
        const char* name;
        void (*end)();
        // An unload returns with the file written; a package destroyed without one leaves the
        // write to the writer's thread, which the process's end waits for.
        bool waits;
    };
    const Case cases[] = {
        {"unload", [] { kelvo::network::Hooks().UnloadPackage("persist"); }, true},
        {"reload", [] { FindLoadedPackage("persist")->Reload(); }, true},
        {"stop", [] { UnloadAllPackages(); }, true},
        {"dropped without an unload", [] { DropPackage(FindLoadedPackage("persist")); }, false},
    };
    for (const Case& c : cases)
    {
        if (FindLoadedPackage("persist") == nullptr)
        {
            ASSERT_NE(LoadPackage("persist", false, false, ""), nullptr) << c.name << AllLines();
        }
        Eval("persist", std::string("Package.SetPersistentData('ended', '") + c.name + "')");
        c.end();
        if (!c.waits)
            kelvo::WaitForFileWrites();
        EXPECT_EQ(Saved(), std::string("ended = \"") + c.name + "\"\n") << c.name;
    }
}
} // namespace
