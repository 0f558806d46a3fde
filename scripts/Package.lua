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

-- With further arguments the text is a format (a literal percent sign must be doubled); a text
-- alone is logged as it is ("50% done"). The native logs the result as is. A format that does
-- not fit its arguments is the caller's error, raised at the caller's line.
for _, name in ipairs({ "Log", "Warn", "Error" }) do
	Package[name] = function(text, ...)
		if select("#", ...) == 0 then
			Package_I[name](Package_I, tostring(text))
			return
		end
		local ok, formatted = pcall(string.format, tostring(text), ...)
		if not ok then
			error(formatted, 2)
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
