-- The JSON table: JSON.stringify(value) gives compact JSON text, JSON.parse(text) reads JSON text
-- into Lua values. Errors are Lua errors whose messages start with "JSON".

JSON = { _version = "0.1.2" }

------------------------------------------------------------------------------------------------
-- stringify
------------------------------------------------------------------------------------------------

local escapes = {
	["\\"] = "\\\\",
	["\""] = "\\\"",
	["\b"] = "\\b",
	["\f"] = "\\f",
	["\n"] = "\\n",
	["\r"] = "\\r",
	["\t"] = "\\t",
}

local function escape_char(c)
	return escapes[c] or string.format("\\u%04x", c:byte())
end

local function encode_string(s)
	return '"' .. s:gsub('[%c"\\]', escape_char) .. '"'
end

local encode

-- `stack` holds the tables being written, so a table met again inside itself is caught
-- instead of recursing forever.
local function encode_table(t, stack)
	if stack[t] then
		error("JSON: circular reference", 0)
	end
	stack[t] = true
	local parts = {}
	-- An empty table, or one with a value at key 1, is an array; any other table an object.
	if rawget(t, 1) ~= nil or next(t) == nil then
		local count = 0
		for key in pairs(t) do
			if type(key) ~= "number" then
				error("JSON: invalid table: mixed or invalid key types", 0)
			end
			count = count + 1
		end
		if count ~= #t then
			error("JSON: invalid table: sparse array", 0)
		end
		for i, value in ipairs(t) do
			parts[i] = encode(value, stack)
		end
		stack[t] = nil
		return "[" .. table.concat(parts, ",") .. "]"
	end
	for key, value in pairs(t) do
		if type(key) ~= "string" then
			error("JSON: invalid table: mixed or invalid key types", 0)
		end
		parts[#parts + 1] = encode_string(key) .. ":" .. encode(value, stack)
	end
	stack[t] = nil
	return "{" .. table.concat(parts, ",") .. "}"
end

local function encode_number(n)
	-- NaN is the only value unequal to itself; JSON has no form for it nor for the infinities.
	if n ~= n or n == math.huge or n == -math.huge then
		error("JSON: unexpected number value '" .. tostring(n) .. "'", 0)
	end
	-- Integers exactly (a 17-digit id must come back the same); other numbers with the fewest
	-- digits that still read back as the same double.
	if math.type(n) == "integer" then
		return string.format("%d", n)
	end
	for digits = 15, 16 do
		local text = string.format("%." .. digits .. "g", n)
		if tonumber(text) == n then
			return text
		end
	end
	return string.format("%.17g", n)
end

local encoders = {
	["nil"] = function() return "null" end,
	["boolean"] = tostring,
	["number"] = encode_number,
	["string"] = encode_string,
	["table"] = encode_table,
}

encode = function(value, stack)
	local encoder = encoders[type(value)]
	if encoder == nil then
		error("JSON: unexpected type '" .. type(value) .. "'", 0)
	end
	return encoder(value, stack)
end

-- Errors about the value or text a caller passed ("JSON: ..." raised above without a position)
-- are raised again at the caller's line, two levels up from here; any other error (out of
-- memory, a metamethod's own error) passes as it is.
local function raise_at_caller(message)
	if type(message) == "string" and message:sub(1, 5) == "JSON:" then
		error(message, 3)
	end
	error(message, 0)
end

function JSON.stringify(value)
	local ok, text = pcall(encode, value, {})
	if not ok then
		raise_at_caller(text)
	end
	return text
end

------------------------------------------------------------------------------------------------
-- parse
------------------------------------------------------------------------------------------------

local function char_set(...)
	local set = {}
	for _, c in ipairs({ ... }) do
		set[c] = true
	end
	return set
end

local space_chars = char_set(" ", "\t", "\r", "\n")
local delimiter_chars = char_set(" ", "\t", "\r", "\n", "]", "}", ",")
local escape_chars = char_set("\\", "/", '"', "b", "f", "n", "r", "t", "u")
local literal_values = { ["true"] = true, ["false"] = false, ["null"] = nil }
local known_literals = char_set("true", "false", "null")
local unescaped = { b = "\b", f = "\f", n = "\n", r = "\r", t = "\t", ['"'] = '"', ["\\"] = "\\", ["/"] = "/" }

-- First position from `idx` whose character is (or, with negate, is not) in the set; one past
-- the end when there is none.
local function next_char(str, idx, set, negate)
	for i = idx, #str do
		if set[str:sub(i, i)] ~= negate then
			return i
		end
	end
	return #str + 1
end

-- Reports a parse error with the line and column of position idx.
local function decode_error(str, idx, reason)
	local line, column = 1, 1
	for i = 1, idx - 1 do
		column = column + 1
		if str:sub(i, i) == "\n" then
			line = line + 1
			column = 1
		end
	end
	error(string.format("JSON: %s at line %d col %d", reason, line, column), 0)
end

local function codepoint_to_utf8(n)
	if n > 0x10FFFF then
		error(string.format("JSON: invalid unicode codepoint '%x'", n), 0)
	end
	return utf8.char(n)
end

-- The text of one \u escape (its first 4 hex digits, and for a high surrogate followed by a
-- low one, both halves joined into one code point).
local function parse_unicode_escape(hex)
	local n1 = tonumber(hex:sub(1, 4), 16)
	local n2 = tonumber(hex:sub(7, 10), 16)
	if n2 then
		return codepoint_to_utf8((n1 - 0xD800) * 0x400 + (n2 - 0xDC00) + 0x10000)
	end
	return codepoint_to_utf8(n1)
end

local parse

local function parse_string(str, i)
	local parts = {}
	local j = i + 1
	local k = j
	while j <= #str do
		local x = str:byte(j)
		if x < 32 then
			decode_error(str, j, "control character in string")
		elseif x == 92 then -- backslash
			parts[#parts + 1] = str:sub(k, j - 1)
			j = j + 1
			local c = str:sub(j, j)
			if c == "u" then
				-- A high surrogate directly followed by an escaped low surrogate is one code point.
				local hex = str:match("^[dD][89aAbB]%x%x\\u[dD][c-fC-F]%x%x", j + 1)
					or str:match("^%x%x%x%x", j + 1)
					or decode_error(str, j - 1, "invalid unicode escape in string")
				parts[#parts + 1] = parse_unicode_escape(hex)
				j = j + #hex
			else
				if not escape_chars[c] then
					decode_error(str, j - 1, "invalid escape char '" .. c .. "' in string")
				end
				parts[#parts + 1] = unescaped[c]
			end
			k = j + 1
		elseif x == 34 then -- closing quote
			parts[#parts + 1] = str:sub(k, j - 1)
			return table.concat(parts), j + 1
		end
		j = j + 1
	end
	decode_error(str, i, "expected closing quote for string")
end

-- The JSON number grammar: an optional minus, 0 or digits without a leading zero, an optional
-- fraction with at least one digit, an optional exponent with at least one digit. Lua's tonumber
-- alone would also take "0x42", "2.", ".5", "01" and friends.
local function is_json_number(s)
	local rest = s:match("^%-?0(.*)$") or s:match("^%-?[1-9]%d*(.*)$")
	if rest == nil then
		return false
	end
	rest = rest:match("^%.%d+(.*)$") or rest
	rest = rest:match("^[eE][+-]?%d+(.*)$") or rest
	return rest == ""
end

local function parse_number(str, i)
	local x = next_char(str, i, delimiter_chars)
	local s = str:sub(i, x - 1)
	local n = is_json_number(s) and tonumber(s)
	if not n then
		decode_error(str, i, "invalid number '" .. s .. "'")
	end
	-- "-0" is negative zero, which Lua's integers cannot hold: without this it would come back as
	-- 0 and a negative zero written by stringify would not read back as itself.
	if n == 0 and s:sub(1, 1) == "-" then
		n = -0.0
	end
	return n, x
end

local function parse_literal(str, i)
	local x = next_char(str, i, delimiter_chars)
	local word = str:sub(i, x - 1)
	if not known_literals[word] then
		decode_error(str, i, "invalid literal '" .. word .. "'")
	end
	return literal_values[word], x
end

local function parse_array(str, i)
	local result = {}
	local n = 1
	i = i + 1
	while true do
		i = next_char(str, i, space_chars, true)
		-- Only an empty array may close here: "[1,]" is not JSON.
		if n == 1 and str:sub(i, i) == "]" then
			i = i + 1
			break
		end
		local value
		value, i = parse(str, i)
		-- null leaves a hole but still takes its position.
		result[n] = value
		n = n + 1
		i = next_char(str, i, space_chars, true)
		local c = str:sub(i, i)
		i = i + 1
		if c == "]" then
			break
		end
		if c ~= "," then
			decode_error(str, i - 1, "expected ']' or ','")
		end
	end
	return result, i
end

local function parse_object(str, i)
	local result = {}
	local first = true
	i = i + 1
	while true do
		i = next_char(str, i, space_chars, true)
		-- Only an empty object may close here: '{"a":0,}' is not JSON.
		if first and str:sub(i, i) == "}" then
			i = i + 1
			break
		end
		first = false
		if str:sub(i, i) ~= '"' then
			decode_error(str, i, "expected string for key")
		end
		local key, value
		key, i = parse(str, i)
		i = next_char(str, i, space_chars, true)
		if str:sub(i, i) ~= ":" then
			decode_error(str, i, "expected ':' after key")
		end
		i = next_char(str, i + 1, space_chars, true)
		value, i = parse(str, i)
		result[key] = value
		i = next_char(str, i, space_chars, true)
		local c = str:sub(i, i)
		i = i + 1
		if c == "}" then
			break
		end
		if c ~= "," then
			decode_error(str, i - 1, "expected '}' or ','")
		end
	end
	return result, i
end

local parsers = {
	['"'] = parse_string,
	["0"] = parse_number, ["1"] = parse_number, ["2"] = parse_number, ["3"] = parse_number,
	["4"] = parse_number, ["5"] = parse_number, ["6"] = parse_number, ["7"] = parse_number,
	["8"] = parse_number, ["9"] = parse_number, ["-"] = parse_number,
	["t"] = parse_literal, ["f"] = parse_literal, ["n"] = parse_literal,
	["["] = parse_array,
	["{"] = parse_object,
}

parse = function(str, idx)
	local chr = str:sub(idx, idx)
	local f = parsers[chr]
	if f then
		return f(str, idx)
	end
	decode_error(str, idx, "unexpected character '" .. chr .. "'")
end

local function parse_all(str)
	local result, idx = parse(str, next_char(str, 1, space_chars, true))
	idx = next_char(str, idx, space_chars, true)
	if idx <= #str then
		decode_error(str, idx, "trailing garbage")
	end
	return result
end

function JSON.parse(str)
	if type(str) ~= "string" then
		error("JSON.parse: expected argument of type string, got " .. type(str), 2)
	end
	if str == "" then
		return ""
	end
	local ok, result = pcall(parse_all, str)
	if not ok then
		raise_at_caller(result)
	end
	return result
end
