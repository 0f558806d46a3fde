// Process entry: starts the crash stand-in and the signal thread, then runs the command-line tool
// ("--cli") or loads the settings, applies the options and starts the server.
#include "content/HTTPClient.h"
#include "foundation/FileWriter.h"
#include "foundation/Globals.h"
#include "foundation/KelvoCLI.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/Shutdown.h"
#include "foundation/InstallSubsystems.h"
#include "foundation/StartServer.h"
#include "platform/crash/CrashReport.h"
#include "platform/os/Process.h"
#include "platform/os/Signals.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace
{
constexpr const char* kConfigPath = "Config.toml";

// A server run that ended abnormally may leave the logger in queued mode with lines nobody writes.
void DrainLog()
{
    g_LogSynchronous = true;
    FlushAllLogLines();
}

// A fatal signal: the log lines and the files still queued for writing (persistent data) go out
// first, so a crash loses no save that a script already made.
void FlushAfterCrash()
{
    FlushLogLinesAfterCrash();
    kelvo::WriteQueuedFilesAfterCrash();
}

// Every exit with -1 waits first, so the last lines stay readable in a terminal that closes with us.
int FailAfterPause()
{
    kelvo::platform::os::SleepMilliseconds(2000);
    return -1;
}

int RunRoads(int argc, char** argv)
{
    try
    {
        if (argc >= 2 && std::strcmp(argv[1], "--cli") == 0)
        {
            if (argc == 2)
                KelvoCLI::Run();
            else
            {
                // The joined text begins with a blank: " update".
                std::string command;
                for (int i = 2; i < argc; ++i)
                {
                    command += ' ';
                    command += argv[i];
                }
                // A command that failed or was not understood must not look like success to a script.
                if (!KelvoCLI::RunOnce(command))
                    return 1;
            }
            return 0;
        }

        // Read (and rewrite) the file before any option, so the options override the file's values.
        if (!LoadConfig(kConfigPath))
        {
            DrainLog();
            return FailAfterPause();
        }
        ServerOptionsResult options = ApplyServerOptions(argc, argv);
        if (options.status == ServerOptionsResult::InvalidCommand)
        {
            Log(KelvoLog::Error, "Invalid Command '%s'!", options.argument.c_str());
            return FailAfterPause();
        }
        if (options.status == ServerOptionsResult::MissingArgument)
        {
            Log(KelvoLog::Error, "Missing argument for '%s'!", options.argument.c_str());
            return FailAfterPause();
        }
        if (options.status == ServerOptionsResult::InvalidText)
        {
            Log(KelvoLog::Error, "The value of '%s' is not valid UTF-8 text!", options.argument.c_str());
            return FailAfterPause();
        }
        ValidateConfig();
        if (options.save) SaveConfig(kConfigPath);

        InstallSubsystems();
        // A server missing one of them would run and quietly do nothing where it is needed.
        if (const std::vector<std::string> missing = CheckSubsystemHooks(kelvo::network::ProgramRole::Server);
            !missing.empty())
        {
            Log(KelvoLog::Error, "The server cannot start: %zu of the hooks it needs have no provider (named above).",
                missing.size());
            DrainLog();
            return FailAfterPause();
        }
        // A script may have asked for the status the process ends with (os.exit).
        if (StartServer()) return ExitStatusAfterStop();
        Log(KelvoLog::Error, "Failed to Start Server.");
        DrainLog();
        return FailAfterPause();
    }
    catch (const std::exception& error)
    {
        Log(KelvoLog::Error,
            "Unhandled Server Crash! This is not intended to happen, please contact the support!\nError: %s",
            error.what());
        DrainLog();
        return FailAfterPause();
    }
}
} // namespace

int main(int argc, char** argv)
{
    using namespace kelvo::platform;
    int code;
    {
        crash::CrashReportOptions crashOptions;
        crashOptions.release = kServerVersionText;
        crashOptions.folder = g_LogFolder;
        crash::ScopedCrashReport crashReport(crashOptions);
        crash::SetCrashFlush(FlushAfterCrash);
        g_ConsoleReady = true;
        os::RaiseProcessPriority();
        os::IgnoreBrokenPipe();
        KelvoHTTP::StartUp();
        // From here SIGINT/SIGTERM/SIGHUP reach OnSignal / OnConsoleCtrl on the signal thread; every thread
        // started later inherits the blocked mask.
        os::StartSignalThread(OnSignal, OnConsoleCtrl);

        code = RunRoads(argc, argv);
        // Whatever a road queued for writing is on disk before the process ends.
        kelvo::StopFileWriter();
        DrainLog();

        os::StopSignalThread();
    } // the crash stand-in closes here, once, on every road
    // -1 becomes exit status 255.
    return code;
}
