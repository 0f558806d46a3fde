-- List functions and value bookkeeping of one entity class. The same text serves all thirteen
-- entity classes: the build replaces the marker in the string below by the class's name.
local class_name = "@CLASS@"
-- The engine runs this text when it makes the class table and passes the table in (a script
-- may have given the global name a value of its own by then).
local C = ... or _G[class_name]

-- A new list of the live objects in creation order (callers may change it freely).
function C.GetAll()
	return __copy_table_shallow(C.__entities)
end

-- The class itself: pairs(C) walks its live objects.
function C.GetPairs()
	return C
end

function C.GetByIndex(index)
	return C.__entities[index]
end

function C.GetCount()
	return C.__count
end

-- Every value change of an object of the class, and every value replayed to a package that
-- loads later, is kept in __EntityValues.
C.Subscribe("ValueChange", __SetValueEntity)
C.Subscribe("ValueChange_I", __SetValueEntity)

local deprecated_translate = "Using deprecated function " .. class_name
	.. ":TranslateTo(location, speed, sweep)! It has been replaced by " .. class_name
	.. ":TranslateTo(location, time, exp)! Please fix it otherwise it will stop working."

-- The native TranslateTo, looked up on the first call: by then the class's methods are complete,
-- and "__function" keeps the native one under this script method. Held here rather than found
-- through Super, which knows a method only by the name its caller's frame gives it, and a tail
-- call leaves no such frame.
local native_translate = nil

local function find_native_translate()
	native_translate = C.__function.TranslateTo
	if native_translate == nil then
		error(class_name .. " has no native method 'TranslateTo'.", 3)
	end
	return native_translate
end

-- Shadows the native TranslateTo so that scripts written for the old signature
-- (location, speed, sweep) keep working, with a warning.
function C:TranslateTo(location, b, c)
	local native = native_translate or find_native_translate()
	if type(c) == "boolean" then
		__Warning(deprecated_translate)
		native(self, location, 1, 1)
		return
	end
	return native(self, location, b, c or 0)
end
