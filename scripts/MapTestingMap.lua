-- Script of the built-in map "kelvo-world::TestingMap": spawns the map's props, grenades, weapons
-- and vehicles, and tells the game mode where players may spawn once every package has loaded.
Package.RequirePackage("kelvo-world-weapons")
Package.RequirePackage("kelvo-world-vehicles")

local function key(name)
	return "kelvo-world::" .. name
end

-- Every spawned entity stays referenced here.
testing_map_spawns = {}

local function keep(entity)
	testing_map_spawns[#testing_map_spawns + 1] = entity
end

-- Props: rows of one mesh each, laid out on the open ground beside the first spawn points.
local prop_rows = {
	{ "SM_Cube", { -1500, 7500, 150 }, 10 },
	{ "SM_Crate_01", { -1500, 7300, 150 }, 10 },
	{ "SM_Barrel_01", { -1500, 7100, 150 }, 10 },
	{ "SM_TrafficCone", { -1500, 6900, 150 }, 10 },
	{ "SM_Pallet", { -1500, 6700, 150 }, 10 },
	{ "SM_Tire", { -1500, 6500, 150 }, 10 },
	{ "SM_Ball", { -1500, 6300, 150 }, 10 },
}
for _, row in ipairs(prop_rows) do
	local mesh, origin, count = row[1], row[2], row[3]
	for i = 0, count - 1 do
		keep(Prop(Vector(origin[1] + i * 150, origin[2], origin[3]), Rotator(0, (i * 36) % 360, 0), key(mesh)))
	end
end

-- Grenades on a table next to the weapons.
for i = 0, 2 do
	keep(Grenade(Vector(-2400 + i * 30, 8000, 180), Rotator(), key("SM_Grenade_G67")))
end

-- Two of every weapon model, and four more rifles, along two racks.
local weapon_order = { "AK47", "AK74U", "GE36", "Glock", "DesertEagle", "ColtPython", "Lewis", "AR4", "Moss500",
	"AP5", "SMG11", "ASVal", "M1911", "Makarov", "UMP45", "P90", "GE3", "AK5C", "SA80", "Ithaca37", "Rem870",
	"SPAS12", "M1Garand", "AWP" }
for rack = 0, 1 do
	for i, model in ipairs(weapon_order) do
		keep(KelvoWorldWeapons[model](Vector(-3000 + i * 60, 8100 + rack * 200, 180), Rotator(0, 90, 0)))
	end
end
for i, model in ipairs({ "AK47", "AR4", "GE3", "AK5C" }) do
	keep(KelvoWorldWeapons[model](Vector(-3000 + i * 60, 8500, 180), Rotator(0, 90, 0)))
end

-- One vehicle of each kind, parked in a row.
for i, kind in ipairs({ "SUV", "Hatchback", "Pickup", "SportsCar", "TruckBox", "TruckChassis" }) do
	keep(KelvoWorldVehicles[kind](Vector(-4500 + i * 600, 9000, 200), Rotator(0, -90, 0)))
end

local spawn_locations = {
	Vector(-2006, 8287, 200), Vector(-4701, 7058, 236), Vector(7065, 5516, 210), Vector(4084, 8175, 238),
	Vector(-4661, -688, 295), Vector(9349, -776, 215), Vector(6221, -7602, 197), Vector(344, -4713, 517),
	Vector(-2352, -6579, 313), Vector(-7831, -7635, 197), Vector(-9481, -2884, 185), Vector(-8014, -754, 394),
	Vector(-9400, 3869, 186), Vector(-5850, 8164, 222), Vector(-2050, 6654, 228), Vector(-1207, 5057, 235),
	Vector(3760, 10620, 119), Vector(3143, 8325, 248), Vector(6910, -1799, 267), Vector(1569, -10662, 216),
	Vector(-4014, -4765, 714),
}

-- After the whole batch has loaded, so the game mode's handler exists.
Package.Subscribe("Load", function()
	Events.Call("MapLoaded", spawn_locations)
end)
