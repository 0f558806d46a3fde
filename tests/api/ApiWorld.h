// A temporary server folder in which packages load through the real package layer and Lua engine,
// with the script API installed, a log recorder and a recorder of broadcast messages (shared by the
// tests and the benchmarks).
#pragma once

#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "network/PacketBuffer.h"
#include "network/Server.h"
#include "network/Seams.h"
#include "packages/PackageList.h"
#include "scripting/api/PackageHTTP.h"
#include "scripting/api/ScriptApiHooks.h"
#include "scripting/api/ScriptConstruction.h"
#include "scripting/api/ScriptEntity.h"
#include "scripting/ScriptingHooks.h"
#include "../packages/RecordingFakes.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelvo::test
{
namespace fs = std::filesystem;
using kelvo::scripting::ScriptValue;
using kelvo::scripting::ScriptValueKind;

using ApiLogLine = RecordedLine;
using ApiBroadcastRecorder = BroadcastRecorder;
inline std::vector<ApiLogLine>& ApiLogLines() { return RecordedLines(); }

// Sets up and tears down the world; usable by tests (as a fixture) and benchmarks.
class ApiWorld
{
public:
    void Start()
    {
        previous_ = fs::current_path();
        static int counter = 0;
        root_ = fs::temp_directory_path() /
                ("kelvo-api-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(root_);
        fs::create_directories(root_ / "Packages");
        fs::current_path(root_);
        g_IsServerSide = true;
        g_LogVerbose = true;
        g_LogDebug = true;
        g_LogWarnings = true;
        g_LogFolder = root_.string();
        ApiLogLines().clear();
        SetLogConsolePrinter([](const std::string& line, int level) { ApiLogLines().push_back({level, line}); });
        kelvo::network::SetMessageSink(&recorder);
        kelvo::entities::ResetEntityHooks();
        kelvo::entities::ResetEntityWorld();
        kelvo::api::GetConstructionHooks() = kelvo::api::ConstructionHooks{};
        kelvo::api::InstallServiceNativeHooks();
        kelvo::api::InstallScriptApiHooks();
        ForgetStaleWrappers();
    }
    // Start for a benchmark: nothing logged, and the host's tick reaches the packages.
    void StartQuiet()
    {
        Start();
        g_LogVerbose = false;
        g_LogDebug = false;
        g_LogWarnings = false;
        SetLogConsolePrinter([](const std::string&, int) {});
        kelvo::scripting::InstallScriptingHooks();
        InstallPackageHooks();
    }
    // Wrappers whose entities an earlier test deleted behind their backs (they are leaked).
    static void ForgetStaleWrappers()
    {
        kelvo::api::ForEachEntityWrapperType([]<class SX>() {
            kelvo::api::ScriptObjects<SX>().RemoveIf([](SX* w) { return w->GetLiveEntity() == nullptr; });
        });
    }
    void Stop()
    {
        UnloadAllPackages();
        // Entities a test left alive end as they would on a map change, so their script objects
        // (players' ones included) are released rather than leaked.
        kelvo::entities::DestroyAllEntities();
        kelvo::entities::ProcessPendingDestroys();
        kelvo::entities::ResetEntityWorld();
        kelvo::entities::ResetEntityHooks();
        kelvo::api::GetConstructionHooks() = kelvo::api::ConstructionHooks{};
        kelvo::network::SetMessageSink(nullptr);
        SetLogConsolePrinter(nullptr);
        CloseLogFile();
        fs::current_path(previous_);
        fs::remove_all(root_);
    }

    // Writes Packages/<name>/Server/Index.lua (and an empty shared index) and loads the package.
    KelvoPackage* LoadScript(const std::string& name, const std::string& serverIndex)
    {
        const fs::path dir = root_ / "Packages" / name;
        fs::create_directories(dir / "Server");
        fs::create_directories(dir / "Shared");
        std::ofstream(dir / "Server" / "Index.lua") << serverIndex;
        std::ofstream(dir / "Shared" / "Index.lua") << "";
        return LoadPackage(name, false, false, "");
    }
    // Copies tests/fixtures/packages/<fixture> into Packages.
    void AddFixture(const std::string& fixture)
    {
        fs::copy(fs::path(SourceDir()) / "tests/fixtures/packages" / fixture, root_ / "Packages" / fixture,
                 fs::copy_options::recursive);
    }

    static ScriptValue Eval(const std::string& package, const std::string& code)
    {
        KelvoPackage* p = FindLoadedPackage(package);
        return p == nullptr ? ScriptValue() : p->RunScript(code, "test-eval");
    }
    static std::string EvalString(const std::string& package, const std::string& code)
    {
        const ScriptValue v = Eval(package, code);
        return v.Kind() == ScriptValueKind::String ? v.GetString() : std::string("<") + v.KindName() + ">";
    }
    static int64_t EvalInt(const std::string& package, const std::string& code)
    {
        const ScriptValue v = Eval(package, code);
        return v.Kind() == ScriptValueKind::Integer ? v.GetInteger() : -999999;
    }
    // The position of the first line containing text at or after `from`, or -1.
    static int FindLine(const std::string& text, int from = 0)
    {
        const auto& lines = ApiLogLines();
        for (std::size_t i = static_cast<std::size_t>(from); i < lines.size(); ++i)
            if (lines[i].text.find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }
    static std::string AllLines()
    {
        std::string all;
        for (const auto& l : ApiLogLines())
            all += std::to_string(l.level) + ": " + l.text + "\n";
        return all;
    }

    static const char* SourceDir()
    {
#ifdef KELVO_SOURCE_DIR
        return KELVO_SOURCE_DIR;
#else
        return ".";
#endif
    }

    // A joined player's controller with its script object; the record gives it an address.
    KelvoPlayerController* Join(uint32_t playerId, const std::string& name)
    {
        auto record = std::make_unique<kelvo::network::ServerConnection>();
        record->Connection = playerId;
        record->SteamID = 76561190000000000ull + playerId;
        record->Address = "10.0.0." + std::to_string(playerId);
        auto* controller = dynamic_cast<KelvoPlayerController*>(
            kelvo::entities::SpawnEntity(KelvoPlayerController::kClassHash, 0));
        controller->SetSpawnedHere(true);
        controller->ConstructOnServer(playerId, name, record.get(), "acc-" + name);
        kelvo::entities::detail::FinishSpawn(*controller, {});
        // The host erases records as connections close; the controller must never need it again.
        controller->SetConnectionRecord(nullptr);
        records.push_back(std::move(record));
        return controller;
    }

    ApiBroadcastRecorder recorder;
    std::vector<std::unique_ptr<kelvo::network::ServerConnection>> records;
    fs::path root_;
    fs::path previous_;
};

} // namespace kelvo::test
