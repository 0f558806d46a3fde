-- Script of the built-in map "kelvo-world::KelvVillage": spawns the village's vehicles, props and
-- two rifles, and tells the game mode where players may spawn once every package has loaded.
Package.RequirePackage("kelvo-world-weapons")
Package.RequirePackage("kelvo-world-vehicles")

local function key(name)
	return "kelvo-world::" .. name
end

-- Every spawned entity stays referenced here.
kelv_village_spawns = {}

local function keep(entity)
	kelv_village_spawns[#kelv_village_spawns + 1] = entity
end

-- Vehicles parked around the village: kind, location, yaw.
local vehicles = {
	{ "SUV", { 7800, 2900, 1000 }, 0 }, { "Pickup", { 5300, 3900, 480 }, 90 },
	{ "Hatchback", { 1400, 4600, 650 }, 180 }, { "TruckBox", { -8300, 6000, 680 }, -90 },
	{ "SportsCar", { -6300, 10400, 640 }, 45 }, { "TruckChassis", { -10300, 4700, 445 }, 0 },
	{ "SUV", { -10000, -6200, 1425 }, 135 }, { "Hatchback", { -2000, -1900, 340 }, -45 },
	{ "Pickup", { 1700, -2500, 195 }, 90 }, { "SportsCar", { 4600, -2300, 285 }, 180 },
}
for _, v in ipairs(vehicles) do
	local at = v[2]
	keep(KelvoWorldVehicles[v[1]](Vector(at[1], at[2], at[3]), Rotator(0, v[3], 0)))
end

keep(KelvoWorldWeapons.AK47(Vector(5100, 3600, 500), Rotator(0, 90, 0)))
keep(KelvoWorldWeapons.AK47(Vector(-2300, -2150, 360), Rotator(0, -90, 0)))

-- Props in clusters around the houses: mesh, cluster centre, count.
local clusters = {
	{ "SM_Crate_01", { 8000, 2600, 1000 }, 8 }, { "SM_Barrel_01", { 5100, 3500, 480 }, 8 },
	{ "SM_Pallet", { 1200, 4350, 650 }, 7 }, { "SM_Tire", { -8600, 5750, 680 }, 6 },
	{ "SM_TrafficCone", { -6600, 10700, 640 }, 8 }, { "SM_Chair", { -10600, 4450, 445 }, 6 },
	{ "SM_Table", { -2400, -2250, 340 }, 5 }, { "SM_Bench", { 6500, -2500, 595 }, 5 },
}
for _, cluster in ipairs(clusters) do
	local mesh, centre, count = cluster[1], cluster[2], cluster[3]
	for i = 0, count - 1 do
		local angle = math.rad(i * 360 / count)
		keep(Prop(Vector(centre[1] + math.cos(angle) * 250, centre[2] + math.sin(angle) * 250, centre[3]),
			Rotator(0, (i * 45) % 360, 0), key(mesh)))
	end
end

local spawn_locations = {
	Vector(8139.3, 2541.5, 1000), Vector(5020, 3580, 478), Vector(1125, 4300, 648), Vector(-8685, 5710, 678),
	Vector(-6665, 10755, 638), Vector(-10685, 4410, 441), Vector(-10390, -6525, 1422), Vector(-2385, -2215, 338),
	Vector(1382, -2828, 191), Vector(4245, -2585, 283), Vector(6574, -2528, 594), Vector(15195, -2348, 624),
}

-- After the whole batch has loaded, so the game mode's handler exists.
Package.Subscribe("Load", function()
	Events.Call("MapLoaded", spawn_locations)
end)
