// A Depot store for tests: an HTTPS server on a free loopback port with a certificate authority
// made for this run, serving the two lists, ZIP archives built here with libzip, and a release
// reply. Also points the Depot settings at it through the environment.
#pragma once

#include "content/Depot.h"
#include "content/HTTPClient.h"

#include "../content/ContentTestUtil.h"
#include "../content/MisbehavingPeer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace depot_test
{
namespace fs = std::filesystem;

// Entries of a test archive: names ending in '/' are folders.
using ZipEntries = std::vector<std::pair<std::string, std::string>>;

inline std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteBytes(const fs::path& path, const std::string& bytes)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes a ZIP archive at path; `store` keeps the data uncompressed (so a test can find and damage it).
inline void WriteZip(const fs::path& path, const ZipEntries& entries, bool store = false)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    if (entries.empty())
    {
        // libzip writes no file for an archive without entries: the end record alone is one.
        WriteBytes(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return;
    }
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr) << error;
    for (const auto& [name, data] : entries)
    {
        if (!name.empty() && name.back() == '/')
        {
            ASSERT_GE(zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
            continue;
        }
        // libzip reads the buffer at zip_close, so it gets a copy it frees itself (an empty entry
        // needs none: libzip does not free a buffer of length 0).
        zip_source_t* source = nullptr;
        if (data.empty())
            source = zip_source_buffer(zip, nullptr, 0, 0);
        else
        {
            void* copy = std::malloc(data.size());
            std::memcpy(copy, data.data(), data.size());
            source = zip_source_buffer(zip, copy, data.size(), 1);
        }
        ASSERT_NE(source, nullptr);
        const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        ASSERT_GE(index, 0) << name;
        if (store)
            zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(zip), 0);
}

inline std::string ZipBytes(const ZipEntries& entries)
{
    char pattern[] = "/tmp/kelvo-zip-XXXXXX";
    const int fd = mkstemp(pattern);
    close(fd);
    WriteZip(pattern, entries);
    std::string bytes = ReadBytes(pattern);
    fs::remove(pattern);
    return bytes;
}

// A folder that is removed at the end of the test.
class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "kelvo-depot-XXXXXX").string();
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The certificate authority and a localhost certificate, made once per test program.
class TestAuthority
{
public:
    static const TestAuthority& Get()
    {
        static TestAuthority authority;
        return authority;
    }
    bool ok = false;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;

private:
    TestAuthority()
    {
        const fs::path dir = folder_.path();
        const std::string script =
            "cd '" + dir.string() +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj '/CN=Kelvo Depot "
            "Test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
            "2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' "
            "2>/dev/null && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in "
            "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile ext.cnf 2>/dev/null";
        ok = std::system(script.c_str()) == 0;
        ca_file = (dir / "ca.pem").string();
        cert_file = (dir / "server.pem").string();
        key_file = (dir / "server.key").string();
    }
    TempFolder folder_;
};

// The store: routes are set by the test before or while it runs.
class TestStore
{
public:
    TestStore()
        : server_(TestAuthority::Get().cert_file.c_str(), TestAuthority::Get().key_file.c_str())
    {
        server_.set_tcp_nodelay(true);
        server_.Get(R"(/(packages|assets|releases))", [this](const httplib::Request& request, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            const auto found = replies_.find(request.matches[1].str());
            if (found == replies_.end())
            {
                res.status = 404;
                return;
            }
            res.status = found->second.first;
            res.set_content(found->second.second, "application/json");
        });
        server_.Get(R"(/zip/([a-z0-9-]+)\.zip)", [this](const httplib::Request& request, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            const std::string name = request.matches[1].str();
            ++downloads_[name];
            const auto found = archives_.find(name);
            if (found == archives_.end())
            {
                res.status = 404;
                return;
            }
            res.set_content(found->second, "application/zip");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        content_test::WaitUntilListening(server_, thread_);
    }
    ~TestStore()
    {
        server_.stop();
        thread_.join();
    }

    std::string URL(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
    std::string ZipURL(const std::string& name) const { return URL("/zip/" + name + ".zip"); }

    // "packages", "assets" or "releases": the status and body of its reply.
    void SetReply(const std::string& route, const std::string& body, int status = 200)
    {
        std::lock_guard lock(mutex_);
        replies_[route] = {status, body};
    }
    void SetArchive(const std::string& name, const ZipEntries& entries)
    {
        const std::string bytes = ZipBytes(entries);
        std::lock_guard lock(mutex_);
        archives_[name] = bytes;
    }
    // Lists one asset pack, fetched from this store's archive of its folder's name, and no package.
    void ListAssetPack(const std::string& folder, const std::string& name, const std::string& version)
    {
        SetReply("packages", "[]");
        SetReply("assets", R"([{"name": ")" + name + R"(", "path": ")" + folder + R"(", "version": ")" + version +
                               R"(", "download_url": ")" + ZipURL(folder) + R"("}])");
    }
    int Downloads(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        return downloads_[name];
    }

    // The environment a server or tool needs to use this store.
    std::map<std::string, std::string> Environment() const
    {
        return {{"KELVO_DEPOT_PACKAGES_URL", URL("/packages")},
                {"KELVO_DEPOT_ASSETS_URL", URL("/assets")},
                {"KELVO_RELEASES_URL", URL("/releases")},
                {"KELVO_CA_FILE", TestAuthority::Get().ca_file}};
    }
    void ExportEnvironment() const
    {
        for (const auto& [name, value] : Environment())
            setenv(name.c_str(), value.c_str(), 1);
    }

private:
    httplib::SSLServer server_;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> replies_;
    std::map<std::string, std::string> archives_;
    std::map<std::string, int> downloads_;
};

// A store that completes TLS and reads each request, then never finishes an answer: silent, it
// sends nothing at all; trickling, it sends its headers and then one body byte now and then. Its
// handlers are let go when it is destroyed.
class SilentStore
{
public:
    explicit SilentStore(bool trickle = false)
        : peer_(TestAuthority::Get().cert_file.c_str(), TestAuthority::Get().key_file.c_str())
    {
        peer_.AnswerOthersAs(trickle ? "/trickle" : "/silent");
    }
    std::string URL(const std::string& path) const
    {
        return "https://localhost:" + std::to_string(peer_.Port()) + path;
    }
    int Requests() const { return peer_.Requests(); }
    // The environment of a server whose two store lists are this store, trusted through the test
    // authority; with `stall`, the store's silence bound in seconds.
    std::map<std::string, std::string> Environment(const char* stall = nullptr) const
    {
        std::map<std::string, std::string> env = {{"KELVO_DEPOT_PACKAGES_URL", URL("/packages")},
                                                  {"KELVO_DEPOT_ASSETS_URL", URL("/assets")},
                                                  {"KELVO_CA_FILE", TestAuthority::Get().ca_file}};
        if (stall != nullptr)
            env["KELVO_DEPOT_STALL_SECONDS"] = stall;
        return env;
    }

private:
    content_test::MisbehavingPeer<httplib::SSLServer> peer_;
};

// Every store test runs in a fresh working folder against its own store, which the Depot settings
// (and the HTTP client's trusted authorities) point at.
class StoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestAuthority::Get().ok)
            GTEST_SKIP() << "openssl could not make the test authority";
        store = std::make_unique<TestStore>();
        store->ExportEnvironment();
        KelvoHTTP::SetTrustedCAFile(TestAuthority::Get().ca_file);
        ZipLimits() = KelvoZipLimits();
    }
    void TearDown() override
    {
        KelvoHTTP::SetTrustedCAFile("");
        ZipLimits() = KelvoZipLimits();
    }

    content_test::TempWorkDir dir;
    content_test::LogCapture log;
    std::unique_ptr<TestStore> store;
};
} // namespace depot_test
