-- The legacy table KelvoWorld: old names of the list and utility functions, each with a
-- deprecation warning. The functions take no self: arguments are forwarded as received.
KelvoWorld = {}

-- getter name, class name (the getter returns that class's GetAll()).
local getters = {
	{ "GetCables", "Cable" },
	{ "GetCharacters", "Character" },
	{ "GetGrenades", "Grenade" },
	{ "GetItems", "Item" },
	{ "GetLights", "Light" },
	{ "GetParticles", "Particle" },
	{ "GetPlayers", "Player" },
	{ "GetProps", "Prop" },
	{ "GetStaticMeshes", "StaticMesh" },
	{ "GetTriggers", "Trigger" },
	{ "GetVehicles", "Vehicle" },
	{ "GetWeapons", "Weapon" },
}

for _, getter in ipairs(getters) do
	local name, class_name = getter[1], getter[2]
	local message = "Using deprecated function KelvoWorld:" .. name .. "()! It has been replaced by "
		.. class_name .. ".GetAll()"
	KelvoWorld[name] = function()
		__Warning(message)
		-- Looked up at call time: the class table is a global of the package's state.
		return _G[class_name].GetAll()
	end
end

-- function name, replacement in KelvoUtils (looked up at call time, the library loads later).
for _, name in ipairs({ "IsA", "Dump" }) do
	local message = "Using deprecated function KelvoWorld:" .. name .. "()! It has been replaced by KelvoUtils."
		.. name .. "()"
	KelvoWorld[name] = function(...)
		__Warning(message)
		return KelvoUtils[name](...)
	end
end
