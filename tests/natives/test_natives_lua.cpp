// The natives inside real packages: the built-in Timer and HTTP texts over STimer and SHTTP, and
// the File class, driven by the same per-tick calls the server tick makes.
#include "../packages/PackageTestSupport.h"
#include "../e2e/harness/WaitScale.h"
#include "LocalHTTPServer.h"

#include "packages/KelvoPackage.h"
#include "packages/PackageList.h"
#include "scripting/ScriptClass.h"
#include "scripting/api/PackageHTTP.h"
#include "scripting/api/PackageTimers.h"
#include "scripting/api/SFile.h"
#include "scripting/api/SHTTP.h"
#include "scripting/api/STimer.h"

#include <chrono>
#include <fstream>
#include <thread>

using namespace kelvo::scripting;
using kelvo::test::PackageTest;

namespace
{
// Seconds per simulated tick. A 100 ms interval comes due only on the fourth tick, because 3 ×
// 0.033 = 0.099 s is short and 4 × 0.033 = 0.132 s is enough.
constexpr float kLuaTick = 0.033f;

// Loads real packages whose classes are registered without their methods, except File. It then
// drives them through the same PackageServices hooks that Tick below calls.
class NativesLuaTest : public PackageTest
{
protected:
    void SetUp() override
    {
        PackageTest::SetUp();
        // Tick calls the tick_timers and deliver_http_results hooks of PackageServices, so they
        // are set up here, before any test loads a package.
        kelvo::api::InstallServiceNativeHooks();
        // The classes without their methods (the entity tables are not part of these tests), File
        // with its natives.
        PackageServices().register_server_classes = [](KelvoPackage& package) {
            auto& root = package.GetEngine()->GetRootNamespace();
            RegisterScriptClasses(root, false);
            kelvo::api::AddFileBindings(*FindClass<SFile>(root));
        };
    }
    void TearDown() override
    {
        PackageTest::TearDown();
        // Resets the hooks to a default-constructed set after the base teardown, so the
        // class-registration lambda of this fixture does not carry into other tests.
        PackageServices() = PackageServiceHooks{};
    }

    // A package whose server Index.lua is code.
    KelvoPackage* Load(const std::string& name, const std::string& code)
    {
        const auto folder = PackagePath(name) / "Server";
        std::filesystem::create_directories(folder);
        // The temporary ofstream is flushed and closed at the end of this statement, so Index.lua
        // is complete on disk before LoadPackage reads it.
        std::ofstream(folder / "Index.lua") << code;
        KelvoPackage* p = LoadPackage(name, false, false, "");
        // The check is non-fatal. AllLines prints the log so a Lua load error is visible, and the
        // null pointer is still returned to the caller.
        EXPECT_NE(p, nullptr) << AllLines();
        return p;
    }

    // One server tick's package work: timers of every package, then the HTTP results.
    static void Tick(float seconds = kLuaTick)
    {
        // Library packages are skipped in both passes. Two separate loops run every package's
        // timers before any package's HTTP results.
        for (KelvoPackage* p : GetLoadedPackages())
            if (!p->IsLibrary())
                PackageServices().tick_timers(*p, seconds);
        for (KelvoPackage* p : GetLoadedPackages())
            if (!p->IsLibrary())
                PackageServices().deliver_http_results(*p);
    }

    // Ticks (with short sleeps) until the Lua condition is true in the package, for up to 10 s.
    bool TickUntil(const std::string& package, const std::string& condition)
    {
        // The 10 s deadline goes through kelvo::e2e::Scaled, the same wait scaling the end-to-end
        // harness uses.
        const auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(10));
        // `not not` turns any Lua value into a boolean, so tostring yields exactly "true" or
        // "false": a table counts as true, nil as false. The condition is checked before the first
        // Tick, so one that is already true returns at once.
        while (EvalString(package, "return tostring(not not (" + condition + "))") != "true")
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // The short sleep gives request threads time to finish between ticks instead of
            // spinning on the main thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            Tick();
        }
        return true;
    }

    static std::size_t GetPackageTimerCount(const std::string& package)
    {
        KelvoPackage* p = FindLoadedPackage(package);
        STimer* timer = p ? kelvo::api::GetPackageTimer(*p) : nullptr;
        // 999999 stands for a missing package or timer, so count expectations fail plainly rather
        // than dereferencing null.
        return timer ? timer->Count() : 999999u;
    }

    static std::int64_t EvalInt(const std::string& package, const std::string& code)
    {
        auto v = Eval(package, code);
        // Lua numbers may be integers or floats, and both are accepted. Anything else gives -999,
        // so a comparison fails instead of throwing.
        if (v.Kind() == ScriptValueKind::Integer)
            return v.GetInteger();
        if (v.Kind() == ScriptValueKind::Number)
            return static_cast<std::int64_t>(v.GetNumber());
        return -999;
    }
};

// Ids are counted per package: timers-b's first id is 1 although timers-a already used 1 and 2.
// math.type shows the ids reach Lua as integers, not floats.
TEST_F(NativesLuaTest, TimerIdsStartAtOnePerPackage)
{
    Load("timers-a", "first = Timer.SetTimeout(function() end, 10)\nsecond = Timer.SetInterval(function() end, 10)");
    Load("timers-b", "first = Timer.SetTimeout(function() end, 10)");
    EXPECT_EQ(EvalInt("timers-a", "return first"), 1);
    EXPECT_EQ(EvalInt("timers-a", "return second"), 2);
    EXPECT_EQ(EvalInt("timers-b", "return first"), 1);
    EXPECT_EQ(EvalString("timers-a", "return math.type(first)"), "integer");
}

TEST_F(NativesLuaTest, TimeoutsAndIntervalsFollowTheTicks)
{
    Load("timers", R"(
ticks = 0
log = {}
Timer.SetTimeout(function(a, b) log[#log + 1] = "timeout@" .. ticks .. ":" .. a .. tostring(b) end, 0, "x", nil)
Timer.SetInterval(function() log[#log + 1] = "interval@" .. ticks end, 100)
stopper = Timer.SetInterval(function() log[#log + 1] = "stop@" .. ticks; return false end, 0)
)");
    // The trace of twelve ticks: the 0 ms timeout fires on tick 1 with "x" and nil; stopper fires
    // on tick 1 and ends by returning false; the 100 ms interval fires on ticks 4, 8 and 12.
    for (int t = 1; t <= 12; ++t)
    {
        Eval("timers", "ticks = " + std::to_string(t));
        Tick();
    }
    // table.sort compares strings, so "interval@12" sorts before "interval@4".
    EXPECT_EQ(EvalString("timers", "table.sort(log) return table.concat(log, ',')"),
              "interval@12,interval@4,interval@8,stop@1,timeout@1:xnil");
    EXPECT_EQ(EvalString("timers", "return tostring(Timer.IsValid(stopper))"), "false");
    // Only the 100 ms interval is left.
    EXPECT_EQ(GetPackageTimerCount("timers"), 1u);
}

TEST_F(NativesLuaTest, ClearingInTheTickItIsDueGivesTheVerboseNoteAndNoCall)
{
    Load("timers", R"(
calls = {}
a = Timer.SetTimeout(function() calls[#calls + 1] = "a"; Timer.ClearTimeout(b) end, 0)
b = Timer.SetTimeout(function() calls[#calls + 1] = "b"; Timer.ClearTimeout(a) end, 0)
)");
    // Both timeouts are due in this same pass, and which runs first is not fixed. That is why the
    // loser is worked out below instead of being assumed.
    Tick();
    // Whichever ran first cleared the other, which was due in the same pass.
    EXPECT_EQ(EvalInt("timers", "return #calls"), 1);
    // If 'a' ran, its callback cleared b, so b is the loser. Otherwise a is.
    const std::string loser = EvalString("timers", "return calls[1] == 'a' and tostring(b) or tostring(a)");
    EXPECT_TRUE(Logged(KelvoLog::Verbose, "Failed to find Timeout id #" + loser +
                                              "! Perhaps you Cleared it at the same tick this was supposed to trigger?"))
        << AllLines();
    // Zero timers remain: the winner ended after firing, and the loser was dropped when no
    // callback was found.
    EXPECT_EQ(GetPackageTimerCount("timers"), 0u);
}

TEST_F(NativesLuaTest, CallbacksThatSetAndClearTimersAreSafe)
{
    // Whichever interval runs first sets timeouts and clears every other interval, all due in
    // the same pass: the others find no callback (the Verbose note) and end.
    Load("timers", R"(
count = 0
ids = {}
for i = 1, 20 do
    ids[i] = Timer.SetInterval(function()
        count = count + 1
        for _ = 1, 10 do Timer.SetTimeout(function() end, 1000) end
        for j = 1, 20 do if j ~= i then Timer.ClearInterval(ids[j]) end end
    end, 0)
end
)");
    Tick();
    EXPECT_EQ(EvalInt("timers", "return count"), 1);
    int notes = 0;
    // Counts the note in every recorded line, whatever its level. Each of the 19 cleared intervals
    // gives one note.
    for (const auto& line : kelvo::test::RecordedLines())
        if (line.text.find("Failed to find Timeout id #") != std::string::npos)
            ++notes;
    EXPECT_EQ(notes, 19);
    // On the second tick only the survivor is left to fire. Its 1000 ms timeouts from the first
    // pass are still far from due.
    Tick();
    EXPECT_EQ(EvalInt("timers", "return count"), 2);
    // One interval plus 10 timeouts from each of its two calls.
    EXPECT_EQ(GetPackageTimerCount("timers"), 1u + 20u); // the survivor and its timeouts
}

TEST_F(NativesLuaTest, HotReloadKeepsTimersAndRequests)
{
    Load("timers", "count = count or 0\nif not started then started = true; Timer.SetInterval(function() count = count "
                   "+ 1 end, 0) end");
    // count becomes 1 before the reload.
    Tick();
    // The reload reruns Index.lua: `count or 0` keeps the global, and `started` stops a second
    // interval from being set.
    FindLoadedPackage("timers")->HotReload();
    Tick();
    Tick();
    // Trace: 1 + 2 = 3. If the reload had lost the timer the count would stay at 1; a second
    // interval would make it 5.
    EXPECT_EQ(EvalInt("timers", "return count"), 3) << AllLines();
    EXPECT_EQ(EvalString("timers", "return tostring(Timer_Inst ~= nil and HTTP_I ~= nil)"), "true");
    // The next id is 2 because the kept interval still holds id 1, so the reload did not restart
    // the id counter.
    EXPECT_EQ(EvalInt("timers", "return Timer.SetTimeout(function() end, 5)"), 2);
}

TEST_F(NativesLuaTest, BindRefusesWhatIsNotAnEntity)
{
    // Timer_Inst is the package's timer object, not an entity. pcall turns the refusal into err.
    Load("timers", R"(
id = Timer.SetInterval(function() end, 10)
ok, err = pcall(Timer.Bind, id, Timer_Inst)
)");
    EXPECT_EQ(EvalString("timers", "return err"), "Error on calling method 'Bind_I': Invalid Entity!");
}

TEST_F(NativesLuaTest, HTTPRequestsDeliverOnTheMainThreadInALaterTick)
{
    kelvo::test::LocalHTTPServer server;
    kelvo::test::ClosedPort closed;
    Load("web", "results = {}\nfunction record(name) return function(status, data) results[name] = status .. ':' .. "
                "data end end");
    for (const char* endpoint : {"ok", "missing"})
        Eval("web", "HTTP.Request('" + server.Uri() + "', '/" + endpoint + "', 'GET', '', 'application/json', false, "
                    "{}, record('" + endpoint + "'))");
    Eval("web", "HTTP.Request('" + closed.Uri() + "', '/', 'GET', '', 'application/json', false, {}, record('closed'))");
    // No Tick has run yet, and callbacks are only run from deliver_http_results, so results must
    // still be empty.
    EXPECT_EQ(EvalString("web", "return tostring(next(results))"), "nil") << "never during the call";
    ASSERT_TRUE(TickUntil("web", "results.ok and results.missing and results.closed")) << AllLines();
    // The body holds a zero byte, so the length form of the string constructor is needed: 4 + 5 +
    // 1 + 5 = 15 bytes.
    EXPECT_EQ(EvalString("web", "return results.ok"), std::string("200:hello\0world", 15));
    EXPECT_EQ(EvalString("web", "return results.missing"), "404:");
    // A port with nothing listening gives status 0 and empty data.
    EXPECT_EQ(EvalString("web", "return results.closed"), "0:");
    // After delivery no request of the package is still pending.
    EXPECT_EQ(kelvo::api::GetPackageHTTP(*FindLoadedPackage("web"))->PendingRequestCount(), 0u);
}

TEST_F(NativesLuaTest, HTTPStatusesErrorsAndSync)
{
    kelvo::test::LocalHTTPServer server;
    const std::string uri = server.Uri();
    Load("web", "results = {}");
    Eval("web", "HTTP.Request('" + uri + "', '/missing', 'GET', '', 'application/json', false, {}, "
                "function(s, d) results.failed = true; error('callback broke') end)");
    ASSERT_TRUE(TickUntil("web", "results.failed == true"));
    // The failing callback is logged; the next result is still delivered.
    Eval("web", "HTTP.Request('" + uri + "', '/missing', 'GET', '', 'application/json', false, {}, "
                "function(s, d) results.missing = s .. ':' .. d end)");
    // This result arrives after the failing callback, which shows that one error does not stop
    // later deliveries.
    ASSERT_TRUE(TickUntil("web", "results.missing ~= nil")) << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::Error, "Lua Error on HTTP Request Callback:")) << AllLines();
    EXPECT_EQ(EvalString("web", "return results.missing"), "404:");

    // A lower-case method: status 0 and the "Invalid Method" line. An ftp address is an error the
    // synchronous caller sees (the query string never shows); a request thread delivers status 0.
    EXPECT_EQ(EvalString("web", "local r = HTTP.RequestSync('" + uri + "', '/ok', 'get') return r.Status .. ':' .. r.Data"),
              "0:");
    EXPECT_TRUE(Logged(KelvoLog::Error, "Invalid Method: get.")) << AllLines();
    // With the method left out, the request succeeds and returns the 11-byte /ok body seen in the
    // previous test.
    EXPECT_EQ(EvalString("web", "local r = HTTP.RequestSync('" + uri + "', '/ok') return r.Status .. ':' .. #r.Data"),
              "200:11");
    EXPECT_EQ(EvalString("web", "local ok, e = pcall(HTTP.RequestSync, 'ftp://127.0.0.1:1', '/x?key=secret') "
                                "return tostring(ok) .. ' ' .. e"),
              "false Error on calling method 'RequestSync': Failed to run HTTP Request: 'ftp://127.0.0.1:1/x'. 'ftp' "
              "scheme is not supported.");
    Eval("web", "HTTP.Request('ftp://127.0.0.1:1', '/x', 'GET', '', 'application/json', false, {}, "
                "function(s, d) results.ftp = s end)");
    // The same ftp address sent asynchronously does not raise; the callback gets status 0.
    ASSERT_TRUE(TickUntil("web", "results.ftp == 0"));
}

TEST_F(NativesLuaTest, UnloadingDuringASlowRequestAbandonsItAndNeverRunsTheCallback)
{
    const std::chrono::milliseconds slow(1500);
    // The server holds each response for 1500 ms.
    kelvo::test::LocalHTTPServer server(static_cast<int>(slow.count()));
    Load("web", "HTTP.Request('" + server.Uri() + "', '/slow', 'GET', '', 'application/json', false, {}, "
                "function() Package.Log('callback ran') end)");
    const auto start = std::chrono::steady_clock::now();
    FindLoadedPackage("web")->Unload(true, false);
    // Unload must return well before the slow response could arrive, so it does not wait on the
    // request thread.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kelvo::e2e::ScaledBelow(std::chrono::milliseconds(1000), slow));
    // A Tick after the unload must not deliver the abandoned result.
    Tick();
    EXPECT_FALSE(Logged(-1, "callback ran"));
}

TEST_F(NativesLuaTest, FileFromScripts)
{
    // Seek(6) skips "hello" and the zero byte. Read(100) then gets only the five bytes that are
    // left, "world".
    Load("files", R"(
local f = File("data.txt", true)
f:Write("hello\0world")
f:Seek(0)
whole = f:Read()
f:Seek(6)
part = f:Read(100)
f:Close()
closed_ok, closed_err = pcall(function() return f:Read() end)
outside_ok, outside_err = pcall(File, "../outside.txt")
static_ok, static_err = pcall(File.Exists, "../outside.txt")
exists = File.Exists("data.txt")
nul_ok, nul_err = pcall(File, "probe\0evil.txt")
self_ok, self_err = pcall(File.Remove, ".")
)");
    EXPECT_EQ(EvalString("files", "return whole"), std::string("hello\0world", 11));
    EXPECT_EQ(EvalString("files", "return part"), "world");
    // After Close, any method call on f raises this message.
    EXPECT_EQ(EvalString("files", "return closed_err"), "This entity has been destroyed and cannot be used.");
    // "../outside.txt" resolves against root_ to a file beside the server folder, and the error
    // shows that full path.
    const std::string outside = (root_.parent_path() / "outside.txt").string();
    // find is used because the constructor's message may carry a prefix, while the static Exists
    // call is matched exactly.
    EXPECT_NE(EvalString("files", "return outside_err")
                  .find("Cannot load file '" + outside + "' because it's outside the server folder!"),
              std::string::npos)
        << EvalString("files", "return outside_err");
    EXPECT_EQ(EvalString("files", "return static_err"),
              "Error on calling method 'Exists': Cannot load file '" + outside +
                  "' because it's outside the server folder!");
    EXPECT_EQ(EvalString("files", "return tostring(exists)"), "true");
    // The name is cut at the zero byte and shown as 'probe...'.
    EXPECT_NE(EvalString("files", "return nul_err").find("Cannot load file 'probe...' because its path contains a zero byte!"),
              std::string::npos)
        << EvalString("files", "return nul_err");
    // Nothing named by the part before the zero byte was created.
    EXPECT_FALSE(std::filesystem::exists(root_ / "probe"));
    // "." resolves to the server folder itself, shown with a trailing slash.
    EXPECT_EQ(EvalString("files", "return self_err"),
              "Error on calling method 'Remove': Cannot remove '" + root_.string() + "/' because the server needs it!");
    EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "data.txt"));
    EXPECT_FALSE(std::filesystem::exists(outside));
    // The file is read in binary mode so the zero byte and the exact length are checked as
    // written.
    std::ifstream in(root_ / "data.txt", std::ios::binary);
    std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(disk, std::string("hello\0world", 11)) << "Close wrote the file out at once";
}
} // namespace
