// Helpers of the foundation tests: a temporary folder, file reading, the expected Config.toml text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "foundation/Log.h"
#include <unistd.h>

namespace kelvo::test
{
// A fresh folder below the system's temporary folder, removed with everything in it at the end.
class TempDir
{
  public:
    // The pattern must end in the six X characters, which mkdtemp replaces in place in the
    // writable buffer; if no folder can be made, the process aborts instead of letting a test run
    // without one.
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir()
    {
        // The error_code form of remove_all does not throw, so a folder that cannot be removed
        // never raises an exception out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is removed so that no two objects remove the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Only joins the name below the folder; nothing is created.
    std::string File(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened yields an empty string, which the tests read as "nothing was
    // logged" once the log file has been removed.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content)
{
    // Binary mode keeps each "\n" as one byte, so the text compares byte for byte with ReadFile;
    // any earlier content is cut away.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// "[YYYY-MM-DD hh:mm:ss] " at the start of a log line.
// A message of several lines as the log writes it: each further line after the continuation mark.
inline std::string AsWritten(std::string message)
{
    // The mark goes right after each newline, so "a\nb" becomes "a\n", the mark, then "b"; the
    // search resumes one past the newline just handled.
    for (size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at + 1))
        message.insert(at + 1, kLogContinuation);
    return message;
}

// Written log text with the continuation marks taken out: the messages as they were logged.
inline std::string AsLogged(std::string written)
{
    // Only a mark that follows a newline counts, and the erase starts one past that newline, so
    // the line break stays and just the mark goes.
    const std::string mark = "\n" + std::string(kLogContinuation);
    for (size_t at = written.find(mark); at != std::string::npos; at = written.find(mark, at + 1))
        written.erase(at + 1, kLogContinuation.size());
    return written;
}

inline bool HasLogTimestamp(const std::string& line)
{
    // Each 'd' allows any digit and every other character must match exactly; the shape is 22
    // characters long.
    const std::string shape = "[dddd-dd-dd dd:dd:dd] ";
    // A line shorter than the shape is refused before any index could run past its end.
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? (line[i] < '0' || line[i] > '9') : line[i] != shape[i]) return false;
    return true;
}

// A whole log line: the time stamp, one of the nine-character tags, two blanks, and, when the line
// has the thread prefix, "[thread #" digits "] ".
inline bool HasLogLineForm(const std::string& line)
{
    // Each tag is padded with blanks to nine characters, so the text after a tag and its two
    // blanks always starts 11 characters in.
    static const char* const kTags[] = {"[display]", "[warning]", "[error]  ", "[debug]  ",
                                        "[verbose]", "[script] ", "[chat]   ", "[webui]  "};
    if (!HasLogTimestamp(line)) return false;
    // 22 skips the time stamp that HasLogTimestamp has just checked.
    const std::string rest = line.substr(22);
    for (const char* tag : kTags)
        if (rest.rfind(std::string(tag) + "  ", 0) == 0)
        {
            const std::string text = rest.substr(11);
            // A line without the thread prefix is accepted whatever its text.
            if (text.rfind("[thread #", 0) != 0) return true;
            size_t end = text.find("] ");
            // "[thread #" is nine characters, so the digits run from index 9 up to "] "; with
            // "[thread #12] " end is 11, and end equal to 9 means no digits at all.
            if (end == std::string::npos || end == 9) return false;
            for (size_t i = 9; i < end; ++i)
                if (text[i] < '0' || text[i] > '9') return false;
            return true;
        }
    return false;
}

// The Config.toml that the defaults give, with the port and player count of a test.
inline std::string ExpectedConfigText(int port = 7777, int maxPlayers = 64, int queryPort = 7778)
{
    // The text must match what the config code writes byte for byte, since the tests compare whole
    // files; only the three numbers are spliced in, defaulting to 7777, 64 and 7778.
    std::string t =
        "# server configurations\n"
        "[server]\n"
        "    # server name\n"
        "    name =              \"kelvo world server\"\n"
        "    # server description (max 127 characters)\n"
        "    description =       \"\"\n"
        "    # server logo URL (recommended size: 150x75)\n"
        "    logo =              \"\"\n"
        "    # max players\n"
        "    max_players =       " +
        std::to_string(maxPlayers) +
        "\n"
        "    # leave it blank for no password\n"
        "    password =          \"\"\n"
        "    # server IP. we recommend leaving it 0.0.0.0 for default\n"
        "    ip =                \"0.0.0.0\"\n"
        "    # server port (TCP and UDP forwarding needed)\n"
        "    port =              " +
        std::to_string(port) +
        "\n"
        "    # query port (UDP forwarding needed)\n"
        "    query_port =        " +
        std::to_string(queryPort) +
        "\n"
        "    # announce server in the master server list\n"
        "    announce =          true\n"
        "    # server tick rate in milliseconds (dangerous! server will tick at each [tick_rate] ms, "
        "affecting both "
        "server and client performance. 33 ms means 30 ticks per second and is the default and recommended "
        "value)\n"
        "    tick_rate =         33\n"
        "    # log Level. (1) normal - (2) debug - (3) verbose\n"
        "    log_level =         1\n"
        "    # game connections one IP address may hold at once (raise it for players behind one NAT address)\n"
        "    max_connections_per_address = 8\n"
        "    # HTTP file server connections one IP address may hold at once\n"
        "    max_http_connections_per_address = 16\n"
        "\n"
        "# kelvo world configurations\n"
        "[world]\n"
        "    # game-mode package to load (set the main game-mode package to load - you can load only one "
        "'game-mode' package type at once)\n"
        "    game_mode =         \"\"\n"
        "    # loading-screen package to load (the loading screen will be displayed when players join your "
        "server)\n"
        "    loading_screen =    \"\"\n"
        "    # packages script list (leave it blank to load all packages, this is usually useful when you "
        "have "
        "tons of packages downloaded and only wants to load one or some)\n"
        "    packages = [\n"
        "        \n"
        "    ]\n"
        "    # asset packs list (this will additionally load the asset packs you define here)\n"
        "    assets = [\n"
        "        \n"
        "    ]\n"
        "    # default startup map\n"
        "    map =               \"kelvo-world::TestingMap\"\n"
        "    # banned IPs\n"
        "    banned_ips = [\n"
        "        \n"
        "    ]\n";
    return t;
}
} // namespace kelvo::test
