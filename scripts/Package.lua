-- The Package table: plain functions (called with a dot) over the package's native object,
-- which the class event "Init" delivers into Package_I.
Package_I = nil
Package = {}

-- Forwarded with all their results.
for _, name in ipairs({ "GetFiles", "GetDirectories", "Call", "Export" }) do
	Package[name] = function(...)
		return Package_I[name](Package_I, ...)
	end
end

-- Not a tail call: the native Require asks which script called it (two levels above itself),
-- so this wrapper's frame must stay on the stack between the native and the caller.
function Package.Require(...)
	local results = table.pack(Package_I:Require(...))
	return table.unpack(results, 1, results.n)
end

function Package.GetName()
	return Package_I:GetName()
end

function Package.GetPath()
	return Package_I:GetPath()
end

-- Called for their effect only.
for _, name in ipairs({ "RequirePackage", "Subscribe", "Unsubscribe" }) do
	Package[name] = function(...)
		Package_I[name](Package_I, ...)
	end
end

-- The text is always a format: a literal percent sign is doubled ("50%% done" logs "50% done").
-- A text given alone fails to format only for want of arguments (string.format asks for each
-- conversion's argument first): such a text ("50% done") is logged as it is. A format that does
-- not fit the arguments given is the caller's error, raised at the caller's line. The native logs
-- the result as is.
for _, name in ipairs({ "Log", "Warn", "Error" }) do
	Package[name] = function(text, ...)
		text = tostring(text)
		local ok, formatted = pcall(string.format, text, ...)
		if not ok then
			if select("#", ...) ~= 0 then
				error(formatted, 2)
			end
			formatted = text
		end
		Package_I[name](Package_I, formatted)
	end
end

-- Lua-side copy of the persistent data, so reads need no native call.
Package.__PersistentData = {}

-- Stored first: a value the file cannot hold faithfully is refused before the table changes.
function Package.SetPersistentData(key, value)
	Package_I:SetPersistentData_I(key, value)
	Package.__PersistentData[key] = value
end

-- The table itself, not a copy.
function Package.GetPersistentData()
	return Package.__PersistentData
end

Package_S.Subscribe("Init", function(package_object)
	Package_I = package_object
	Package.__PersistentData = Package_I:GetPersistentData_I()
end)
