// A temporary server folder with fixture packages, a log recorder and a recorder of the messages
// the package layer broadcasts.
#pragma once

#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "network/PacketBuffer.h"
#include "packages/PackageList.h"
#include "RecordingFakes.h"
#include "../foundation/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelvo::test
{
namespace fs = std::filesystem;

// Each test runs in a fresh temporary folder with a Packages subfolder as the current directory,
// as server side with every log level on. Log lines are recorded, and broadcasts go to recorder.
class PackageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous_ = fs::current_path();
        // The counter keeps folders distinct across tests in one process, and the pid keeps them
        // distinct across concurrent runs.
        static int counter = 0;
        root_ = fs::temp_directory_path() /
                ("kelvo-packages-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        // Clears anything left in a folder with the same name before the test builds its own.
        fs::remove_all(root_);
        fs::create_directories(root_ / "Packages");
        // Package paths such as Packages/<name> resolve against this folder.
        fs::current_path(root_);
        g_IsServerSide = true;
        g_LogVerbose = true;
        g_LogDebug = true;
        g_LogWarnings = true;
        g_LogFolder = root_.string();
        // Drops lines recorded by an earlier test.
        RecordedLines().clear();
        // Each console line is stored with its level, as AsLogged renders it.
        SetLogConsolePrinter([](const std::string& line, int level)
                             { RecordedLines().push_back({level, kelvo::test::AsLogged(line)}); });
        kelvo::network::SetMessageSink(&recorder);
    }
    void TearDown() override
    {
        // Packages are unloaded first, while the sink and the log printer are still set, so
        // anything logged or sent during unloading reaches the recorders.
        UnloadAllPackages();
        kelvo::network::SetMessageSink(nullptr);
        SetLogConsolePrinter(nullptr);
        CloseLogFile();
        // The previous directory is restored before the folder is deleted, so the process is not
        // left inside a removed directory.
        fs::current_path(previous_);
        fs::remove_all(root_);
    }

    // Copies tests/fixtures/packages/<fixture> to Packages/<as>.
    void AddFixture(const std::string& fixture, std::string as = {})
    {
        // With no name given, the package keeps the fixture's folder name.
        if (as.empty())
            as = fixture;
        fs::copy(fs::path(KELVO_SOURCE_DIR) / "tests/fixtures/packages" / fixture, root_ / "Packages" / as,
                 fs::copy_options::recursive);
    }
    fs::path PackagePath(const std::string& name) const { return root_ / "Packages" / name; }
    // For a table's next case: nothing loaded, no lines, and the fixture's package as it came.
    void StartAgainWith(const std::string& fixture)
    {
        // Removes the old copy before copying again, so edits a previous case made to the package
        // are gone.
        UnloadAllPackages();
        RecordedLines().clear();
        fs::remove_all(PackagePath(fixture));
        AddFixture(fixture);
    }

    // Whether a logged line at that level contains the text.
    static bool Logged(int level, const std::string& text)
    {
        for (const auto& l : RecordedLines())
            if (l.level == level && l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Formats every recorded line as level: text, one per line, for use in failure messages.
    static std::string AllLines()
    {
        std::string all;
        for (const auto& l : RecordedLines())
            all += std::to_string(l.level) + ": " + l.text + "\n";
        return all;
    }

    // Runs code in a loaded package and returns its value.
    static kelvo::scripting::ScriptValue Eval(const std::string& package, const std::string& code)
    {
        // A package that is not loaded yields a default ScriptValue instead of an error.
        KelvoPackage* p = FindLoadedPackage(package);
        if (p == nullptr)
            return {};
        return p->RunScript(code, "test-eval");
    }
    static std::string EvalString(const std::string& package, const std::string& code)
    {
        auto v = Eval(package, code);
        // A non-string result is shown as its kind name in angle brackets, so a string comparison
        // fails with the kind visible.
        return v.Kind() == kelvo::scripting::ScriptValueKind::String ? v.GetString() : std::string("<") + v.KindName() + ">";
    }

    // The sink installed in SetUp and cleared in TearDown, which records what the package layer
    // broadcasts.
    BroadcastRecorder recorder;
    fs::path root_;
    fs::path previous_;
};
} // namespace kelvo::test
