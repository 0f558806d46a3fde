// Lua's file loaders and require's searchers on whatever a person placed at the name: the loaders
// refuse it at once with the file and the reason, the searchers pass over it to the next entry, and
// real files load as they always did.
#include "LuaTestSupport.h"
#include "../foundation/PlacedFiles.h"

#include "foundation/PersonFile.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <lua.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace kelvo::test
{
namespace
{
namespace fs = std::filesystem;

fs::path TempFolder(const char* name)
{
    const fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "Modules");
    return dir;
}

void SetGlobal(lua_State* L, const char* name, const std::string& value)
{
    lua_pushlstring(L, value.data(), value.size());
    lua_setglobal(L, name);
}

// text with every key replaced by value.
std::string Fill(std::string text, const std::string& key, const std::string& value)
{
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// The shared library that holds the Lua library itself, which every machine that runs this has:
// its open function for utf8 is found under a module name that ends in "-utf8". Empty when Lua is
// linked in statically.
std::string LuaLibraryFile()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&luaopen_utf8), &info) == 0 || info.dli_fname == nullptr ||
        std::string(info.dli_fname).find(".so") == std::string::npos)
        return {};
    return info.dli_fname;
}

TEST(LuaPlacedFiles, EveryLoaderRefusesWhatIsNoScriptAtOnceNamingItAndWhy)
{
    const fs::path dir = TempFolder("kelvo-lua-placed");
    TestEngine t;
    t.engine->SetModuleFolder((dir / "Modules").string());
    t.Start();
    lua_State* L = t.engine->GetState();

    struct Loader
    {
        const char* label;
        const char* code;     // D is the case's folder, F its script file, N its native module
        std::string expected; // with {F} and {why} filled in below
    };
    const Loader loaders[] = {
        {"loadfile", "return select(2, loadfile(F))", "cannot open {F}: {why}"},
        {"dofile", "return select(2, pcall(dofile, F))", "cannot open {F}: {why}"},
    };

    std::vector<fs::path> fifos;
    for (std::size_t i = 0; i < std::size(kPlacedCases); ++i)
        fifos.push_back(dir / ("case" + std::to_string(i)) / "script.lua");
    FifoRelease release(fifos);

    for (std::size_t i = 0; i < std::size(kPlacedCases); ++i)
    {
        const PlacedCase& placed = kPlacedCases[i];
        const fs::path folder = dir / ("case" + std::to_string(i));
        fs::create_directories(folder);
        const std::string script = (folder / "script.lua").string();
        Place(placed.kind, script, kScriptFileBound);
        SetGlobal(L, "F", script);
        for (const Loader& loader : loaders)
        {
            const std::string expected = Fill(Fill(loader.expected, "{F}", script), "{why}", placed.reason);
            const ScriptValue r = t.Run(loader.code);
            ASSERT_EQ(r.Kind(), ScriptValueKind::String)
                << placed.label << ", " << loader.label << ": " << t.LastError();
            EXPECT_EQ(r.GetString().rfind(expected, 0), 0u)
                << placed.label << ", " << loader.label << ":\n" << r.GetString() << "\nexpected to start with\n"
                << expected;
        }
    }
    fs::remove_all(dir);
}

// What the searchers cannot read, or read only by waiting or without end, is passed over as stock
// Lua passes over a name it cannot open: require takes the module from the next entry, or names
// every entry in its "not found" list, what is there with the reason it was passed over;
// package.searchpath answers the next readable name.
TEST(LuaPlacedFiles, SearchersPassOverWhatTheyCannotReadToTheNextEntry)
{
    const fs::path dir = TempFolder("kelvo-lua-search");
    const std::string native = LuaLibraryFile();
    fs::create_directories(dir / "next");
    std::ofstream(dir / "next" / "script.lua", std::ios::binary) << "return 'next script'";
    if (!native.empty()) fs::create_symlink(native, dir / "next" / "mine-utf8.so");

    TestEngine t;
    t.engine->SetModuleFolder((dir / "Modules").string());
    t.Start();
    lua_State* L = t.engine->GetState();
    SetGlobal(L, "N", (dir / "next").string());

    struct Form
    {
        const char* label;
        bool native;          // needs the Lua library as a native module
        bool bounded;         // reads the file, so one past the script bound is passed over
        const char* code;     // D is the case's folder, N the folder that holds the real files
        const char* expected; // {D} and {N} filled in below
    };
    const Form forms[] = {
        {"require of a Lua file", false, true,
         "package.path = D .. '/?.lua;' .. N .. '/?.lua' package.loaded.script = nil "
         "local value, file = require('script') return value .. ' from ' .. file",
         "next script from {N}/script.lua"},
        {"require of a Lua file with no next entry", false, true,
         "package.path = D .. '/?.lua' package.cpath = '' package.loaded.script = nil "
         "return select(2, pcall(require, 'script'))",
         "module 'script' not found:\n\tno field package.preload['script']\n\tfile '{D}/script.lua' is not used: "
         "{why}\n\tno file ''"},
        {"package.searchpath", false, false, "return package.searchpath('script', D .. '/?.lua;' .. N .. '/?.lua')",
         "{N}/script.lua"},
        {"package.searchpath with no next entry", false, false,
         "return select(2, package.searchpath('script', D .. '/?.lua'))",
         "file '{D}/script.lua' is not used: {why}"},
        {"require of a native module", true, false,
         "package.path = '' package.cpath = D .. '/?.so;' .. N .. '/?.so' package.loaded['mine-utf8'] = nil "
         "return require('mine-utf8').char(72, 105)",
         "Hi"},
        {"require of a native module with no next entry", true, false,
         "package.path = '' package.cpath = D .. '/?.so' package.loaded['mine-utf8'] = nil return select(2, "
         "pcall(require, 'mine-utf8'))",
         "module 'mine-utf8' not found:\n\tno field package.preload['mine-utf8']\n\tno file ''\n\tfile "
         "'{D}/mine-utf8.so' is not used: {why}"},
        // The submodule searcher looks in the next entry's library for the part.
        {"require of a part of a native module", true, false,
         "package.path = '' package.cpath = D .. '/?.so;' .. N .. '/?.so' return select(2, pcall(require, "
         "'mine-utf8.part'))",
         "module 'mine-utf8.part' not found:\n\tno field package.preload['mine-utf8.part']\n\tno file "
         "''\n\tno "
         "file '{D}/mine-utf8/part.so'\n\tno file '{N}/mine-utf8/part.so'\n\tno module 'mine-utf8.part' in "
         "file "
         "'{N}/mine-utf8.so'"},
    };

    // Besides what every reader meets, a link that leads round in a loop, which does not open.
    struct Kind
    {
        const char* label;
        std::optional<Placed> placed; // empty: a link to itself
        std::string why;              // the whole reason the list gives
    };
    std::vector<Kind> kinds;
    for (const PlacedCase& placed : kPlacedCases)
        kinds.push_back({placed.label, placed.kind, placed.reason});
    kinds.push_back({"a link to itself", std::nullopt, std::strerror(ELOOP)});

    std::vector<fs::path> fifos;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        for (const char* name : {"script.lua", "mine-utf8.so"})
            fifos.push_back(dir / ("case" + std::to_string(i)) / name);
    FifoRelease release(fifos);

    for (std::size_t i = 0; i < kinds.size(); ++i)
    {
        const fs::path folder = dir / ("case" + std::to_string(i));
        fs::create_directories(folder);
        // A script one byte past its bound is no script; a native module, mapped and never read,
        // has no size bound, and package.searchpath reads nothing (ANativeModuleLoadsWhateverItsSize).
        const bool large = kinds[i].placed == Placed::SparseAboveBound;
        for (const char* name : {"script.lua", "mine-utf8.so"})
        {
            if (large && std::strcmp(name, "script.lua") != 0) continue;
            if (kinds[i].placed)
                Place(*kinds[i].placed, folder / name, kScriptFileBound);
            else
                fs::create_symlink(name, folder / name);
        }
        SetGlobal(L, "D", folder.string());
        for (const Form& form : forms)
        {
            if ((form.native && native.empty()) || (large && !form.bounded)) continue;
            const std::string why = large ? "it is larger than the " + std::to_string(kScriptFileBound) +
                                                " bytes such a file may hold (it has " +
                                                std::to_string(kScriptFileBound + 1) + ")"
                                          : kinds[i].why;
            const std::string expected = Fill(
                Fill(Fill(form.expected, "{D}", folder.string()), "{N}", (dir / "next").string()), "{why}", why);
            const ScriptValue r = t.Run(form.code);
            if (r.Kind() != ScriptValueKind::String)
            {
                ADD_FAILURE() << kinds[i].label << ", " << form.label << ": " << t.LastError();
                continue;
            }
            EXPECT_EQ(r.GetString(), expected) << kinds[i].label << ", " << form.label;
        }
    }
    EXPECT_FALSE(release.Released()) << "a searcher waited on a FIFO";
    fs::remove_all(dir);
}

// A native module is mapped by the dynamic loader, not read into memory: one of any size loads.
// The Lua library with zeros after its end up to past the script bound is still the same library to
// the loader.
TEST(LuaPlacedFiles, ANativeModuleLoadsWhateverItsSize)
{
    const std::string native = LuaLibraryFile();
    if (native.empty()) GTEST_SKIP() << "Lua is linked in statically: no library to load as a module";
    const fs::path dir = TempFolder("kelvo-lua-large");
    const fs::path module = dir / "Modules" / "large-utf8.so";
    fs::copy_file(native, module);
    fs::resize_file(module, kScriptFileBound + (6ull << 20));

    TestEngine t;
    t.engine->SetModuleFolder((dir / "Modules").string());
    t.Start();
    const ScriptValue r = t.Run("return require('large-utf8').char(72, 105)");
    ASSERT_EQ(r.Kind(), ScriptValueKind::String) << t.LastError();
    EXPECT_EQ(r.GetString(), "Hi");
    const ScriptValue found = t.Run("return package.searchpath('large-utf8', package.cpath)");
    ASSERT_EQ(found.Kind(), ScriptValueKind::String) << t.LastError();
    EXPECT_EQ(found.GetString(), (fs::canonical(dir / "Modules") / "large-utf8.so").string());
    fs::remove_all(dir);
}

TEST(LuaPlacedFiles, RealFilesLoadAsTheStandardLoadersLoadedThem)
{
    const fs::path dir = TempFolder("kelvo-lua-real");
    const std::string d = dir.string();
    std::ofstream(dir / "shebang.lua", std::ios::binary) << "#!/usr/bin/env lua\nerror('on line two')";
    std::ofstream(dir / "bom.lua", std::ios::binary) << "\xEF\xBB\xBFreturn 'after the mark'";
    std::ofstream(dir / "broken.lua", std::ios::binary) << "return return";
    std::ofstream(dir / "mod.lua", std::ios::binary) << "return 'module ' .. ...";
    const std::string native = LuaLibraryFile();
    const bool haveNative = !native.empty();
    if (haveNative) fs::create_symlink(native, dir / "Modules" / "mine-utf8.so");

    TestEngine t;
    t.engine->SetModuleFolder((dir / "Modules").string());
    t.Start();
    SetGlobal(t.engine->GetState(), "D", d);
    const std::string modules = fs::canonical(dir / "Modules").string();

    struct Case
    {
        const char* code;
        std::string expected;
    };
    std::vector<Case> cases = {
        // The first line of a script run as a program is skipped, and the lines keep their numbers.
        {"return select(2, pcall(loadfile(D .. '/shebang.lua')))", d + "/shebang.lua:2: on line two"},
        {"return dofile(D .. '/bom.lua')", "after the mark"},
        {"return select(2, loadfile(D .. '/broken.lua'))", d + "/broken.lua:1: unexpected symbol near 'return'"},
        {"return select(2, loadfile(D .. '/absent.lua'))",
         "cannot open " + d + "/absent.lua: No such file or directory"},
        {"package.path = D .. '/?.lua' local value, file = require('mod') return value .. ' from ' .. file",
         "module mod from " + d + "/mod.lua"},
        {"package.path = D .. '/?.lua;' .. D .. '/more/?.lua' return select(2, pcall(require, 'absent'))",
         "module 'absent' not found:\n\tno field package.preload['absent']\n\tno file '" + d +
             "/absent.lua'\n\tno file '" + d + "/more/absent.lua'\n\tno file '" + modules + "/absent.so'"},
        {"return select(2, package.searchpath('a.b', D .. '/?.lua;?.x'))",
         "no file '" + d + "/a/b.lua'\n\tno file 'a/b.x'"},
    };
    if (haveNative)
    {
        cases.push_back({"return require('mine-utf8').char(72, 105)", "Hi"});
        cases.push_back({"package.path = '' return select(2, pcall(require, 'mine-utf8.part'))",
                         "module 'mine-utf8.part' not found:\n\tno field package.preload['mine-utf8.part']\n\tno file "
                         "''\n\tno file '" +
                             modules + "/mine-utf8/part.so'\n\tno module 'mine-utf8.part' in file '" + modules +
                             "/mine-utf8.so'"});
    }
    for (const Case& c : cases)
    {
        const ScriptValue r = t.Run(c.code);
        ASSERT_EQ(r.Kind(), ScriptValueKind::String) << c.code << " " << t.LastError();
        EXPECT_EQ(r.GetString(), c.expected) << c.code;
    }
    fs::remove_all(dir);
}
} // namespace
} // namespace kelvo::test
