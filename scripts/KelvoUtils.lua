-- Part of the default script library: the utility tables KelvoUtils, KelvoMath and the
-- deprecated KelvoMathLibrary.

------------------------------------------------------------------------------------------------
-- KelvoUtils
------------------------------------------------------------------------------------------------
KelvoUtils = {}

function KelvoUtils.IsA(object, class)
	return getmetatable(object) == class
end

-- Orders keys for Dump: numbers first, numerically, then every other key by its text. A total
-- order, so tables with keys of mixed types sort without failing.
local function dump_key_order(a, b)
	local a_number, b_number = type(a) == "number", type(b) == "number"
	if a_number and b_number then
		return a < b
	elseif a_number ~= b_number then
		return a_number
	end
	return tostring(a) < tostring(b)
end

-- A readable text of any value; tables are written with sorted keys, each table once per call
-- (a table met again, such as one holding itself, is written with tostring).
function KelvoUtils.Dump(value)
	local seen = {}
	local function dump(v, depth)
		if type(v) == "string" then
			return '"' .. v .. '"'
		end
		if type(v) ~= "table" or seen[v] then
			return tostring(v)
		end
		local mt = getmetatable(v)
		if mt ~= nil and (mt == Vector or mt == Rotator or mt == Vector2D or mt == Color) then
			return tostring(v)
		end
		seen[v] = true
		local keys = {}
		for key in pairs(v) do
			keys[#keys + 1] = key
		end
		table.sort(keys, dump_key_order)
		local indent = string.rep("    ", depth + 1)
		local out = { depth == 0 and "\n{" or "{" }
		for _, key in ipairs(keys) do
			local key_text = type(key) == "number" and tostring(key) or ('"' .. tostring(key) .. '"')
			out[#out + 1] = "\n" .. indent .. key_text .. " = " .. dump(v[key], depth + 1) .. ","
		end
		out[#out + 1] = "\n" .. string.rep("    ", depth) .. "}"
		return table.concat(out)
	end
	return dump(value, 0)
end

function KelvoUtils.Benchmark(name, amount, func, ...)
	collectgarbage("collect")
	local start = os.clock()
	for _ = 1, amount do
		func(...)
	end
	Package.Log("Benchmark '%s' (x%d) took %.0fms.", name, amount, (os.clock() - start) * 1000)
end

-- Replaces {1}, {2}, ... by the arguments (up to the first nil). The replacement is a gsub
-- replacement text, so a percent sign in it keeps its pattern meaning.
function KelvoUtils.FormatString(text, ...)
	text = text or ""
	local args = table.pack(...)
	for i = 1, args.n do
		if args[i] == nil then
			break
		end
		text = text:gsub("{" .. i .. "}", tostring(args[i]))
	end
	return text
end

------------------------------------------------------------------------------------------------
-- KelvoMathLibrary: the deprecated name of KelvoMath (Round and Clamp have no old form).
------------------------------------------------------------------------------------------------
KelvoMathLibrary = {}

function KelvoMathLibrary.DeprecationNotice()
	__Warning("KelvoMathLibrary has been replaced with KelvoMath! Please update your code!")
end

for _, name in ipairs({ "ClampAxis", "NormalizeAxis", "FInterpTo", "RInterpTo", "VInterpTo", "VInterpConstantTo",
	"RInterpConstantTo" }) do
	KelvoMathLibrary[name] = function(...)
		KelvoMathLibrary.DeprecationNotice()
		return KelvoMath[name](...)
	end
end

------------------------------------------------------------------------------------------------
-- KelvoMath
------------------------------------------------------------------------------------------------
KelvoMath = {}

function KelvoMath.Round(x)
	return math.floor(x + 0.5)
end

function KelvoMath.Clamp(x, low, high)
	return math.min(math.max(x, low), high)
end

-- [0, 360): Lua's modulo already has the sign of the divisor.
function KelvoMath.ClampAxis(angle)
	return angle % 360
end

-- (-180, 180].
function KelvoMath.NormalizeAxis(angle)
	angle = KelvoMath.ClampAxis(angle)
	if angle > 180 then
		angle = angle - 360
	end
	return angle
end

function KelvoMath.FInterpTo(current, target, delta_time, speed)
	if speed <= 0 then
		return target
	end
	local distance = target - current
	-- Already there: differences closer to 0 than 1e-10, on either side.
	if math.sqrt(math.abs(distance)) < 0.00001 then
		return target
	end
	return current + distance * KelvoMath.Clamp(delta_time * speed, 0, 1)
end

function KelvoMath.VInterpTo(current, target, delta_time, speed)
	if speed <= 0 then
		return target
	end
	local distance = target - current
	if distance:IsNearlyZero() then
		return target
	end
	return current + distance * KelvoMath.Clamp(delta_time * speed, 0, 1)
end

function KelvoMath.RInterpTo(current, target, delta_time, speed)
	if speed <= 0 then
		return target
	end
	local distance = (target - current):GetNormalized()
	if distance:IsNearlyZero() then
		return target
	end
	return (current + distance * KelvoMath.Clamp(delta_time * speed, 0, 1)):GetNormalized()
end

function KelvoMath.VInterpConstantTo(current, target, delta_time, speed)
	local distance = target - current
	local size = distance:Size()
	local step = speed * delta_time
	if size > step and step > 0 then
		return current + (distance / size) * step
	end
	return target
end

function KelvoMath.RInterpConstantTo(current, target, delta_time, speed)
	if delta_time == 0 or rawequal(current, target) then
		return current
	end
	if speed <= 0 then
		return target
	end
	local step = speed * delta_time
	local distance = (target - current):GetNormalized()
	local clamp = KelvoMath.Clamp
	return (current + Rotator(clamp(distance.Pitch, -step, step), clamp(distance.Yaw, -step, step),
		clamp(distance.Roll, -step, step))):GetNormalized()
end
