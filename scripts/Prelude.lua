-- Engine prelude: small helpers that the class tables and the built-in texts rely on.
-- Runs once per Lua state, before the class tables become globals.

-- "__pairs" of every class table: pairs(Character) walks the live objects of the class.
function __numpairs(self)
	return pairs(self.__entities)
end

-- A new list of t[1], t[2], ... up to the first nil, so callers may keep or change the copy
-- without touching the class's own list of live objects.
function __copy_table_shallow(t)
	local copy = {}
	local i = 1
	while t[i] ~= nil do
		copy[i] = t[i]
		i = i + 1
	end
	return copy
end

-- Answers of live and destroyed objects (destroyed objects answer through the class's
-- "__destroyedMT", which hands out the False/Invalid forms).
function __IsValidTrue() return true end
function __IsValidFalse() return false end
function __GetTypeInvalid() return "Invalid" end

-- Values set on entities, kept per entity; weak keys, so an entity's values go with its userdata.
__EntityValues = setmetatable({}, { __mode = "k" })

function __SetValueEntity(entity, key, value)
	local values = __EntityValues[entity]
	if values == nil then
		values = {}
		__EntityValues[entity] = values
	end
	values[key] = value
end

-- Server-wide values replayed to this package.
__GlobalValues = setmetatable({}, { __mode = "k" })

function __SetValueGlobal(key, value)
	__GlobalValues[key] = value
end
