-- The built-in content package "kelvo-world-vehicles": KelvoWorldVehicles.<Kind>(location, rotation)
-- spawns a ready-to-drive Vehicle. Every factory is the same steps over one row of data.
KelvoWorldVehicles = {}

local function key(name)
	return "kelvo-world::" .. name
end

local WHEEL_BONES = { "Wheel_Front_Left", "Wheel_Front_Right", "Wheel_Rear_Left", "Wheel_Rear_Right" }

-- A wheel list from the numbers of the front pair and of the rear pair.
local function wheels(front, rear)
	return { front, front, rear, rear }
end

-- A door: seat location, mesh location, rotation and the two opening numbers.
local function door(seat, mesh, rotation, a, b)
	return { Vector(seat[1], seat[2], seat[3]), Vector(mesh[1], mesh[2], mesh[3]),
		Rotator(rotation[1], rotation[2], rotation[3]), a, b }
end

local rows = {
	SUV = {
		mesh = "SK_SUV", engine_sound = "A_Vehicle_Engine_14", engine = { 4500 },
		steering_wheel = { { 0, 20, 131 }, 26 },
		wheels = wheels({ 35, 22, 50, 20, 0.25, 2, 17, 1000, 50, 50, 10 },
			{ 35, 22, 0, 20, 0.25, 2, 17, 1000, 50, 50, 10 }),
		doors = {
			door({ 22, -80, 120 }, { -18, -47, 110 }, { 0, 0, 15 }, 75, -150),
			door({ 22, 80, 120 }, { 5, 47, 105 }, { 0, 0, 0 }, 60, 150),
			door({ -80, -80, 120 }, { -60, -39, 90 }, { 0, 0, 0 }, 60, -150),
			door({ -80, 80, 120 }, { -60, 39, 90 }, { 0, 0, 0 }, 60, 150),
		},
	},
	Hatchback = {
		mesh = "SK_Hatchback", engine_sound = "A_Vehicle_Engine_01", engine = { 5700 },
		steering_wheel = { { 0, 27, 130 }, 24 },
		wheels = wheels({ 30, 18, 45 }, { 30, 18, 0, 20, 0.25, 2, 17, 1000, 50, 50, 10, 7 }),
		doors = {
			door({ 0, -75, 110 }, { -20, -45, 100 }, { 0, 0, 10 }, 70, -150),
			door({ 0, 75, 110 }, { 0, 45, 100 }, { 0, 0, 0 }, 60, 150),
		},
	},
	Pickup = {
		mesh = "SK_Pickup", engine_sound = "A_Vehicle_Engine_10", engine = { 5000 },
		steering_wheel = { { 0, 27, 120 }, 24 }, headlights = { 270, 0, 70 },
		wheels = wheels({ 38, 24, 50, 20, 0.25, 2, 17, 1000, 50, 50, 10 },
			{ 38, 24, 0, 20, 0.25, 2, 17, 1000, 50, 50, 10 }),
		doors = {
			door({ 25, -85, 125 }, { -15, -50, 115 }, { 0, 0, 15 }, 75, -150),
			door({ 25, 85, 125 }, { 5, 50, 110 }, { 0, 0, 0 }, 60, 150),
			door({ -70, -85, 125 }, { -55, -40, 95 }, { 0, 0, 0 }, 60, -150),
			door({ -70, 85, 125 }, { -55, 40, 95 }, { 0, 0, 0 }, 60, 150),
			door({ -200, -85, 140 }, { -180, -40, 130 }, { 0, 0, 0 }, 60, -150),
			door({ -200, 85, 140 }, { -180, 40, 130 }, { 0, 0, 0 }, 60, 150),
		},
	},
	SportsCar = {
		mesh = "SK_SportsCar", engine_sound = "A_Vehicle_Engine_05", engine = { 7500, 0.25, 0.1 },
		transmission = { true, 0.1, 1, 4, 20 },
		steering_wheel = { { 0, 38, 115 }, 17 },
		wheels = wheels({ 32, 20, 40 }, { 32, 20, 0, 20, 0.25, 2, 17, 1000, 50, 50, 10, 7 }),
		doors = {
			door({ -10, -75, 95 }, { -30, -40, 85 }, { 0, 0, 10 }, 70, -150),
			door({ -10, 75, 95 }, { -10, 40, 85 }, { 0, 0, 0 }, 60, 150),
		},
	},
	TruckBox = {
		mesh = "SK_Truck_Box", engine_sound = "A_Vehicle_Engine_08", engine = { 5700 },
		steering_wheel = { { 0, 41, 120 }, 26 }, headlights = { 360, 0, 100 }, taillights = { -315, 0, 70 },
		wheels = wheels({ 45, 26, 45, 20, 0.25, 2, 17, 1000, 50, 50, 10 },
			{ 45, 26, 0, 40, 0.25, 2, 17, 1000, 50, 50, 10 }),
		doors = {
			door({ 150, -95, 170 }, { 120, -55, 160 }, { 0, 0, 10 }, 75, -150),
			door({ 150, 95, 170 }, { 140, 55, 155 }, { 0, 0, 0 }, 60, 150),
		},
	},
}

-- TruckChassis is TruckBox with its own mesh and a stiffer rear axle.
do
	local box = rows.TruckBox
	local rear = { table.unpack(box.wheels[3]) }
	rear[4] = 300
	rows.TruckChassis = {
		mesh = "SK_Truck_Chassis", engine_sound = box.engine_sound, engine = box.engine,
		steering_wheel = box.steering_wheel, headlights = box.headlights, taillights = box.taillights,
		wheels = wheels(box.wheels[1], rear), doors = box.doors,
	}
end

local function factory(row)
	return function(location, rotation)
		local vehicle = Vehicle(location or Vector(), rotation or Rotator(), key(row.mesh), CollisionType.Normal,
			true, false, true, key(row.engine_sound))
		vehicle:SetEngineSetup(table.unpack(row.engine))
		if row.transmission then
			vehicle:SetTransmissionSetup(table.unpack(row.transmission))
		end
		local steering = row.steering_wheel
		vehicle:SetSteeringWheelSetup(Vector(steering[1][1], steering[1][2], steering[1][3]), steering[2])
		if row.headlights then
			vehicle:SetHeadlightsSetup(Vector(row.headlights[1], row.headlights[2], row.headlights[3]))
		end
		if row.taillights then
			vehicle:SetTaillightsSetup(Vector(row.taillights[1], row.taillights[2], row.taillights[3]))
		end
		for i, values in ipairs(row.wheels) do
			vehicle:SetWheel(i - 1, WHEEL_BONES[i], table.unpack(values))
		end
		for i, d in ipairs(row.doors) do
			vehicle:SetDoor(i - 1, d[1], d[2], d[3], d[4], d[5])
		end
		vehicle:RecreatePhysics()
		return vehicle
	end
end

for name, row in pairs(rows) do
	KelvoWorldVehicles[name] = factory(row)
end
