// Lua's file loaders and require's searchers on whatever a person placed at the name: refused at
// once with the file and the reason, and real files loading as they always did.
#include "LuaTestSupport.h"
#include "../foundation/PlacedFiles.h"

#include "foundation/PersonFile.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <lua.hpp>

#include <filesystem>
#include <fstream>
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
        std::string expected; // with {F}, {N} and {why} filled in below
    };
    const Loader loaders[] = {
        {"loadfile", "return select(2, loadfile(F))", "cannot open {F}: {why}"},
        {"dofile", "return select(2, pcall(dofile, F))", "cannot open {F}: {why}"},
        {"require of a Lua file", "package.path = D .. '/?.lua' return select(2, pcall(require, 'script'))",
         "error loading module 'script' from file '{F}':\n\tcannot open {F}: {why}"},
        {"require of a native module", "package.cpath = D .. '/?.so' return select(2, pcall(require, 'native'))",
         "error loading module 'native' from file '{N}':\n\t{why}"},
        {"require of a part of a native module",
         "package.cpath = D .. '/?.so' return select(2, pcall(require, 'native.part'))",
         "error loading module 'native.part' from file '{N}':\n\t{why}"},
        // Something is there: the search names it, so that its loader can say why it fails.
        {"package.searchpath", "return package.searchpath('script', D .. '/?.lua')", "{F}"},
    };
    const auto fill = [](std::string text, const std::string& key, const std::string& value) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
        return text;
    };

    std::vector<fs::path> fifos;
    for (std::size_t i = 0; i < std::size(kPlacedCases); ++i)
        for (const char* name : {"script.lua", "native.so"})
            fifos.push_back(dir / ("case" + std::to_string(i)) / name);
    FifoRelease release(fifos);

    for (std::size_t i = 0; i < std::size(kPlacedCases); ++i)
    {
        const PlacedCase& placed = kPlacedCases[i];
        const fs::path folder = dir / ("case" + std::to_string(i));
        fs::create_directories(folder);
        const std::string script = (folder / "script.lua").string();
        const std::string native = (folder / "native.so").string();
        Place(placed.kind, script, kScriptFileBound);
        Place(placed.kind, native, kDataFileBound);
        SetGlobal(L, "D", folder.string());
        SetGlobal(L, "F", script);
        for (const Loader& loader : loaders)
        {
            const std::string expected =
                fill(fill(fill(loader.expected, "{F}", script), "{N}", native), "{why}", placed.reason);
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

TEST(LuaPlacedFiles, RealFilesLoadAsTheStandardLoadersLoadedThem)
{
    const fs::path dir = TempFolder("kelvo-lua-real");
    const std::string d = dir.string();
    std::ofstream(dir / "shebang.lua", std::ios::binary) << "#!/usr/bin/env lua\nerror('on line two')";
    std::ofstream(dir / "bom.lua", std::ios::binary) << "\xEF\xBB\xBFreturn 'after the mark'";
    std::ofstream(dir / "broken.lua", std::ios::binary) << "return return";
    std::ofstream(dir / "mod.lua", std::ios::binary) << "return 'module ' .. ...";
    // A native module that exists on every machine that runs this: the Lua library itself, whose
    // open function for utf8 is found under the name after the '-' mark.
    Dl_info info{};
    const bool haveNative = ::dladdr(reinterpret_cast<void*>(&luaopen_utf8), &info) != 0 &&
                            info.dli_fname != nullptr && std::string(info.dli_fname).find(".so") != std::string::npos;
    if (haveNative)
        fs::create_symlink(info.dli_fname, dir / "Modules" / "mine-utf8.so");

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
