-- Server-side additions to the Server class: replayed server values, the map configuration and
-- its accessors.
Server.Subscribe("ValueChange_I", __SetValueGlobal)

-- Spawn points of the built-in testing map, in order.
local testing_map_points = {
	{ -2006, 8287, 200 }, { -4701, 7058, 236 }, { 7065, 5516, 210 }, { 4084, 8175, 238 },
	{ -4661, -688, 295 }, { 9349, -776, 215 }, { 6221, -7602, 197 }, { 344, -4713, 517 },
	{ -2352, -6579, 313 }, { -7831, -7635, 197 }, { -9481, -2884, 185 }, { -8014, -754, 394 },
	{ -9400, 3869, 186 }, { -5850, 8164, 222 }, { -2050, 6654, 228 }, { -1207, 5057, 235 },
	{ 3760, 10620, 119 }, { 3143, 8325, 248 }, { 6910, -1799, 267 }, { 1569, -10662, 216 },
	{ -4014, -4765, 714 },
}

local blank_map_points = { { 0, 0, 100 }, { 100, 100, 100 } }

local function spawn_points(points)
	local list = {}
	for i, p in ipairs(points) do
		list[i] = { location = Vector(p[1], p[2], p[3]), rotation = Rotator() }
	end
	return list
end

-- A built-in map's spawn points become Vectors and Rotators when first read (or walked): a
-- package that never asks for them does not make the value classes for them.
local function built_in_map(points)
	local function fill(map)
		local list = spawn_points(points)
		rawset(map, "spawn_points", list)
		return list
	end
	return setmetatable({}, {
		__index = function(map, key)
			if key == "spawn_points" then
				return fill(map)
			end
		end,
		__pairs = function(map)
			if rawget(map, "spawn_points") == nil then
				fill(map)
			end
			return next, map, nil
		end,
	})
end

local map = Server.GetMap()
if map == "kelvo-world::TestingMap" then
	Server__MapConfig = { custom_data = {}, map = built_in_map(testing_map_points) }
elseif map == "kelvo-world::BlankMap" then
	Server__MapConfig = { custom_data = {}, map = built_in_map(blank_map_points) }
else
	Server__MapConfig = Server.GetMapConfig_I()
end

-- A map whose configuration has no custom data or no spawn points reads as empty ones rather
-- than failing in every script that asks.
local function table_or_empty(value)
	return type(value) == "table" and value or {}
end

-- Shallow copies, so a script that changes the result does not change the configuration.
-- Plain assignment: they replace native statics of the same names.
Server.GetMapConfig = function()
	local copy = {}
	for key, value in pairs(table_or_empty(table_or_empty(Server__MapConfig).custom_data)) do
		copy[key] = value
	end
	return copy
end

Server.GetMapSpawnPoints = function()
	local map = table_or_empty(table_or_empty(Server__MapConfig).map)
	return __copy_table_shallow(table_or_empty(map.spawn_points))
end
