-- The default script library: print. The rest of it (the enum tables in Enums.lua, the value
-- classes in ValueTypes.lua, the utility tables in KelvoUtils.lua) runs in a package's state when
-- a script first reads one of the globals it defines.
--
-- Functions look up Vector, Rotator, Matrix, Quat and KelvoMath as globals when they run, so the
-- order of the definitions does not matter to callers, and a package may replace any of them.

------------------------------------------------------------------------------------------------
-- print: every argument through tostring, separated by tabs, logged as one line. The text goes
-- to the package log as it is (never read as a format, so a "%" stays a "%").
------------------------------------------------------------------------------------------------
function print(...)
	local parts = {}
	for i = 1, select("#", ...) do
		parts[i] = tostring((select(i, ...)))
	end
	Package_I:Log(table.concat(parts, "\t"))
end
