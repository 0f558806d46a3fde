// Test harness: stand-ins for the native side of the built-in texts (class tables, the package's
// Package/Timer/HTTP objects, the log natives), written in Lua so that every test can inspect them.
#include "LuaHarness.h"

#include "scripting/builtin/BuiltinScripts.h"

#include <lua.hpp>

namespace kelvo::test
{
namespace
{
// Native stand-ins. Log natives append { level, text } to __log. Each class stand-in keeps its
// handlers per event and fires them with __fire (false when any handler answered false).
constexpr const char* kStandIns = R"LUA(
__log = {}
local function recorder(level)
	return function(text) __log[#__log + 1] = { level = level, text = text } end
end
__Warning = recorder("Warning")
__Verbose = recorder("Verbose")

function __log_text(i)
	local entry = __log[i or #__log]
	return entry and (entry.level .. ": " .. entry.text) or "none"
end

function __make_class(name)
	local C = { __name = name, __entities = {}, __count = 0, __handlers = {}, __calls = {} }
	-- Instances find the class's functions; any other method is a native stand-in that records
	-- its call in the instance's __method_calls.
	C.__index = function(_, key)
		local value = rawget(C, key)
		if value ~= nil then return value end
		return function(self, ...)
			local calls = self.__method_calls
			calls[#calls + 1] = table.pack(key, ...)
		end
	end
	function C.Subscribe(event, handler)
		local list = C.__handlers[event] or {}
		C.__handlers[event] = list
		list[#list + 1] = handler
		return handler
	end
	function C.__fire(event, ...)
		local answer = true
		for _, handler in ipairs(C.__handlers[event] or {}) do
			if handler(...) == false then answer = false end
		end
		return answer
	end
	-- The native methods under script methods (as Super and __function reach them): recorded.
	function C.Super(self, ...)
		C.__calls[#C.__calls + 1] = table.pack(...)
		return "native"
	end
	C.__function = setmetatable({}, { __index = function() return C.Super end })
	function C.__spawn(...)
		local object = setmetatable({ __args = table.pack(...), __method_calls = {} }, C)
		C.__entities[#C.__entities + 1] = object
		C.__count = C.__count + 1
		return object
	end
	setmetatable(C, { __call = function(_, ...) return C.__spawn(...) end, __pairs = __numpairs })
	_G[name] = C
	return C
end

for _, name in ipairs({ "Cable", "Character", "Grenade", "Melee", "Light", "Particle", "Player", "Prop",
	"StaticMesh", "TextRender", "Trigger", "Vehicle", "Weapon", "Package_S", "Timer_I", "HTTP_S", "Server",
	"Events" }) do
	__make_class(name)
end

-- An object whose unknown methods record their call and answer with their name.
local function recording_object(methods)
	local object = { calls = {} }
	setmetatable(object, { __index = function(_, key)
		return methods[key] or function(self, ...)
			self.calls[#self.calls + 1] = table.pack(key, ...)
			return key
		end
	end })
	return object
end

__package_object = recording_object({
	Log = function(_, text) __log[#__log + 1] = { level = "Scripting", text = text } end,
	Warn = function(_, text) __log[#__log + 1] = { level = "ScriptWarning", text = text } end,
	Error = function(_, text) __log[#__log + 1] = { level = "ScriptError", text = text } end,
	SetPersistentData_I = function(self, key, value) self.persistent[key] = value end,
	GetPersistentData_I = function(self)
		local copy = {}
		for k, v in pairs(self.persistent) do copy[k] = v end
		return copy
	end,
	-- The native asks for the source two levels above itself; this stand-in is a Lua frame
	-- itself, so the same frame is one level further up here.
	Require = function(self, file)
		self.require_caller = debug.getinfo(3, "S").source
		return "required " .. file, "second"
	end,
})
__package_object.persistent = { kept = "yes" }

-- The native timer: ids from 1, a table of timers, a clear queue applied after each pass.
__timer_object = recording_object({
	Set_I = function(self, time, run_once)
		self.last_id = self.last_id + 1
		self.timers[self.last_id] = { interval = time, remaining = time, run_once = run_once }
		return self.last_id
	end,
	Clear_I = function(self, id) self.clear_queue[#self.clear_queue + 1] = id end,
	Bind_I = function(self, id, actor)
		local ids = self.bound[actor] or {}
		self.bound[actor] = ids
		ids[#ids + 1] = id
	end,
})
__timer_object.last_id = 0
__timer_object.timers = {}
__timer_object.clear_queue = {}
__timer_object.bound = {}

-- One timer pass of `ms` milliseconds, over a snapshot of the ids.
function __timer_tick(ms)
	local o = __timer_object
	local ids = {}
	for id in pairs(o.timers) do ids[#ids + 1] = id end
	table.sort(ids)
	for _, id in ipairs(ids) do
		local t = o.timers[id]
		if t ~= nil then
			t.remaining = t.remaining - ms
			if t.remaining <= 0 then
				local ok, answer = pcall(Timer_I.__fire, "Trigger_I", id)
				if not ok then
					__log[#__log + 1] = { level = "Error", text = tostring(answer) }
					answer = true
				end
				if answer and not t.run_once then
					t.remaining = t.interval
				else
					Timer_I.__fire("Clear_I", id)
					o.timers[id] = nil
				end
			end
		end
	end
	for _, id in ipairs(o.clear_queue) do o.timers[id] = nil end
	o.clear_queue = {}
end

-- The release of an actor's script object: its bound timers end.
function __release_actor(actor)
	for _, id in ipairs(__timer_object.bound[actor] or {}) do
		Timer_I.__fire("Clear_I", id)
		__timer_object.clear_queue[#__timer_object.clear_queue + 1] = id
	end
	__timer_object.bound[actor] = nil
end

__http_object = recording_object({})
function HTTP_S.RequestSync(...)
	HTTP_S.__sync_args = table.pack(...)
	return { Status = 200, Data = "sync body" }
end

function Server.GetMap() return __stub_map end
function Server.GetMapConfig_I()
	if __stub_map == "no-config" then return {} end
	return { custom_data = { speed = 3 }, map = { spawn_points = { "first", "second" } } }
end

function Events.Call(...)
	Events.__calls[#Events.__calls + 1] = table.pack(...)
end

__service_objects = { Package_S = __package_object, Timer_I = __timer_object, HTTP_S = __http_object }
)LUA";

// Converts the value on top of the stack to text and pops it, so the stack is one value shorter
// after each call. Error values that are neither strings nor numbers (a table passed to error, or
// nil) come back as "(non-text error)".
std::string PopMessage(lua_State* L)
{
    const char* message = lua_tostring(L, -1);
    std::string text = message ? message : "(non-text error)";
    lua_pop(L, 1);
    return text;
}
} // namespace

// Runs the series over the stand-ins and notes every step.
class LuaHarness::SeriesHost : public kelvo::scripting::builtin::LoadSeriesHost
{
  public:
    // Holds references only: the harness and the steps vector must outlive the host, which is why
    // both callers keep it on the stack for the length of one series.
    SeriesHost(LuaHarness& lua, std::vector<std::string>& steps) : lua_(lua), steps_(steps) {}

    void AnnounceExistingObjects(std::string_view entity_class) override
    {
        steps_.push_back("announce-existing " + std::string(entity_class));
    }
    void AnnounceServiceObject(std::string_view service_class) override
    {
        steps_.push_back("announce " + std::string(service_class));
    }
    // A failing text does not stop the series; its error is kept in load_errors_ under the chunk
    // name, and the next step still runs on the same state.
    void RunText(const kelvo::scripting::builtin::BuiltinScript& script) override
    {
        steps_.push_back("run " + std::string(script.chunk_name));
        if (std::string error = lua_.Run(std::string(script.text), std::string(script.chunk_name));
            !error.empty())
            lua_.load_errors_.push_back(std::string(script.chunk_name) + ": " + error);
    }
    // Probes first, then fires Init: timer_inst_before_init records tostring(Timer_Inst) just
    // before the handlers run, so a test can see what the global held at that moment. Handlers
    // receive the matching recording object from __service_objects, or nil for a class with none
    // there.
    void FireInit(std::string_view service_class) override
    {
        const std::string subject(service_class);
        steps_.push_back("init " + subject);
        // What the service global held right before its "Init" (nil is expected).
        lua_.Run("timer_inst_before_init = tostring(Timer_Inst)", "probe");
        if (std::string error =
                lua_.Run(subject + ".__fire('Init', __service_objects['" + subject + "'])", "init");
            !error.empty())
            lua_.load_errors_.push_back("Init " + subject + ": " + error);
    }

  private:
    // Being nested in LuaHarness, the host reaches its private Run and load_errors_ directly.
    LuaHarness& lua_;
    std::vector<std::string>& steps_;
};

// Every step shares the one state, and none throws: errors land in load_errors_ and construction
// goes on, so tests read load_errors_ to learn whether loading worked.
LuaHarness::LuaHarness(bool is_server, bool load_series, const std::string& map)
{
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    lua_pushstring(L_, map.c_str());
    lua_setglobal(L_, "__stub_map");

    using namespace kelvo::scripting::builtin;
    const std::string prelude(LuaPreludeText());
    if (std::string error = Run(prelude, std::string(kLuaPreludeChunk)); !error.empty())
        load_errors_.push_back("prelude: " + error);
    if (std::string error = Run(kStandIns, "stand-ins"); !error.empty())
        load_errors_.push_back("stand-ins: " + error);
    if (load_series)
    {
        SeriesHost host(*this, steps_);
        RunLoadSeries(host, is_server);
    }
}

// Clears handlers on every global table with a raw __handlers field, which covers each class made
// by __make_class, then runs the reload series. Its steps go to a new vector returned to the
// caller rather than into steps_, while errors still accumulate in load_errors_.
std::vector<std::string> LuaHarness::Reload()
{
    // A reload starts with the engine's subscriptions cleared.
    Run("for name, C in pairs(_G) do if type(C) == 'table' and rawget(C, '__handlers') then C.__handlers = "
        "{} end end",
        "clear-subscriptions");
    std::vector<std::string> steps;
    SeriesHost host(*this, steps);
    kelvo::scripting::builtin::RunReloadSeries(host);
    return steps;
}

LuaHarness::~LuaHarness()
{
    lua_close(L_);
}

// Mode "t" accepts only source text, so a precompiled chunk fails to load. An empty result means
// success; otherwise it is the compile or runtime message, and the chunk's return values are
// discarded.
std::string LuaHarness::Run(const std::string& code, const std::string& chunk_name)
{
    if (luaL_loadbufferx(L_, code.data(), code.size(), chunk_name.c_str(), "t") != LUA_OK)
        return PopMessage(L_);
    if (lua_pcall(L_, 0, 0, 0) != LUA_OK) return PopMessage(L_);
    return "";
}

// Wrapping the expression in tostring makes the result always text, e.g. Eval("1 + 1") gives "2"
// and Eval("nil") gives "nil". Compile and runtime failures are marked with an "ERROR: " prefix so
// they stand apart from a value.
std::string LuaHarness::Eval(const std::string& expression)
{
    const std::string code = "return tostring(" + expression + ")";
    if (luaL_loadbufferx(L_, code.data(), code.size(), "eval", "t") != LUA_OK)
        return "ERROR: " + PopMessage(L_);
    if (lua_pcall(L_, 0, 1, 0) != LUA_OK) return "ERROR: " + PopMessage(L_);
    // PopMessage also serves for a successful result, taking the single string tostring left and
    // keeping the stack balanced.
    return PopMessage(L_);
}

// Runs the statements under pcall and returns the error message with its chunk location stripped,
// or "" when they succeed, because select(2, ...) is then nil. For example Failure("error('x')")
// raises "[string \"eval\"]:1: x", and the gsub strips it down to "x". The second value gsub
// returns is dropped by the tostring wrapped around it in Eval.
std::string LuaHarness::Failure(const std::string& statements)
{
    return Eval("(select(2, pcall(function() " + statements +
                " end)) or ''):gsub('^%[string \"[^\"]*\"%]:%d+: ', '')");
}
} // namespace kelvo::test
