-- The Timer table: timeouts and intervals over the package's native timer object, which the class
-- event "Init" delivers into Timer_Inst. The native side counts the time and fires "Trigger_I";
-- this side keeps each timer's callback and arguments.
--
-- Hot reload runs this text again: the existing Timer table and its pending timeouts are kept,
-- and Timer_Inst stays nil until the next "Init".
Timer_Inst = nil
Timer = Timer or {}

-- timeout id -> { __args = packed arguments, __callback = function, __id = id }. Keeps the
-- callbacks alive and answers IsValid. The field name __callback is what error tracebacks show
-- as 'Timer Callback'.
Timer.__timeouts = Timer.__timeouts or {}

-- Argument errors are the caller's: they are raised at the line of the script that called the
-- Timer function (level 3: this check, the Timer function, its caller), never inside this text.
local function check_id(id)
	if type(id) ~= "number" then
		error("Expected 'number', got '" .. type(id) .. "' in the 1st parameter.", 3)
	end
end

function Timer.__set(func, run_once, time, args)
	time = time or 0
	args = args or {}
	if type(func) ~= "function" then
		error("Expected 'function', got '" .. type(func) .. "' in the 1st parameter.", 3)
	end
	if type(time) ~= "number" then
		error("Expected 'number', got '" .. type(time) .. "' in the 2nd parameter.", 3)
	end
	local id = Timer_Inst:Set_I(time, run_once)
	Timer.__timeouts[id] = { __args = args, __callback = func, __id = id }
	return id
end

-- Not tail calls: __set raises argument errors three levels up, at the caller of these.
function Timer.SetTimeout(func, time, ...)
	local id = Timer.__set(func, true, time, table.pack(...))
	return id
end

function Timer.SetInterval(func, time, ...)
	local id = Timer.__set(func, false, time, table.pack(...))
	return id
end

function Timer.ClearTimeout(id)
	check_id(id)
	Timer_Inst:Clear_I(id)
	Timer.__timeouts[id] = nil
end

Timer.ClearInterval = Timer.ClearTimeout

-- The timeout ends when the actor goes away. A destroyed actor reaches the native side with its
-- class, so it is refused here, where it still answers IsValid; anything that is no entity at all
-- is refused by Bind_I.
function Timer.Bind(id, actor)
	check_id(id)
	if type(actor) == "userdata" then
		local ok, valid = pcall(function() return actor:IsValid() end)
		if ok and valid == false then
			error("Invalid Entity!", 2)
		end
	end
	Timer_Inst:Bind_I(id, actor)
end

function Timer.IsValid(id)
	check_id(id)
	return Timer.__timeouts[id] ~= nil
end

Timer_I.Subscribe("Init", function(timer_object)
	Timer_Inst = timer_object
end)

-- The native side ended a timeout (a one-shot fired, an interval stopped, a bound actor went away).
Timer_I.Subscribe("Clear_I", function(timeout_id)
	Timer.__timeouts[timeout_id] = nil
end)

-- A timeout is due. The answer tells the native side whether an interval goes on: only a
-- callback result of exactly false stops it.
Timer_I.Subscribe("Trigger_I", function(timeout_id)
	local timeout = Timer.__timeouts[timeout_id]
	if timeout == nil then
		-- An id that arrives as a whole float is shown as the integer it names.
		__Verbose("Failed to find Timeout id #" .. tostring(math.tointeger(timeout_id) or timeout_id)
			.. "! Perhaps you Cleared it at the same tick this was supposed to trigger?")
		return false
	end
	-- Unpacked up to the packed count, so nil arguments between others are passed through.
	local args = timeout.__args
	return timeout.__callback(table.unpack(args, 1, args.n)) ~= false
end)
