-- The built-in content package "kelvo-world-weapons": KelvoWorldWeapons.<Model>(location, rotation)
-- spawns a ready-to-use Weapon of that model. Every factory is the same steps over one row of data.
KelvoWorldWeapons = {}

local function key(name)
	return "kelvo-world::" .. name
end

-- Per-family defaults of the values that are not gameplay numbers: transforms, particles,
-- sounds, animations, crosshair. A row may override any of them.
local families = {
	rifle = {
		sight = { Vector(0, 0, -1), Rotator(-1.5, 0, 0) },
		left_hand = { Vector(22, 0, 9), Rotator(0, 60, 90) },
		right_hand_offset = Vector(-10, 0, 0),
		shells = "P_Weapon_Shells_556x45",
		sound_dry = "A_Rifle_Dry", sound_load = "A_Rifle_Load", sound_unload = "A_Rifle_Unload",
		sound_last_bullets = { "A_SMG_Dry", 6 },
		animation_character_fire = "AM_Mannequin_Sight_Fire",
		animation_reload = "AM_Mannequin_Reload_Rifle",
		crosshair = "MI_Crosshair_Regular",
	},
	pistol = {
		sight = { Vector(0, 0, -3.2), Rotator(-0.5, 0, 0) },
		left_hand = { Vector(0, 0, 0), Rotator(0, 0, 0) },
		right_hand_offset = Vector(0, 0, 0),
		shells = "P_Weapon_Shells_9x18",
		sound_dry = "A_Pistol_Dry", sound_load = "A_Pistol_Load", sound_unload = "A_Pistol_Unload",
		sound_last_bullets = { "A_Pistol_Dry", 3 },
		animation_character_fire = "AM_Mannequin_Sight_Fire_Pistol",
		animation_reload = "AM_Mannequin_Reload_Pistol",
		crosshair = "MI_Crosshair_Regular",
	},
	smg = {
		sight = { Vector(0, 0, -1.5), Rotator(-1, 0, 0) },
		left_hand = { Vector(18, 0, 7), Rotator(0, 60, 90) },
		right_hand_offset = Vector(-8, 0, 0),
		shells = "P_Weapon_Shells_9x18",
		sound_dry = "A_SMG_Dry", sound_load = "A_SMG_Load", sound_unload = "A_SMG_Unload",
		sound_last_bullets = { "A_SMG_Dry", 6 },
		animation_character_fire = "AM_Mannequin_Sight_Fire",
		animation_reload = "AM_Mannequin_Reload_Rifle",
		crosshair = "MI_Crosshair_Submachine",
	},
	shotgun = {
		sight = { Vector(0, 0, -2), Rotator(-1, 0, 0) },
		left_hand = { Vector(30, 0, 8), Rotator(0, 60, 90) },
		right_hand_offset = Vector(-12, 0, 0),
		shells = "P_Weapon_Shells_12Gauge",
		sound_dry = "A_Shotgun_Dry", sound_load = "A_Shotgun_Load", sound_unload = "A_Shotgun_Unload",
		sound_last_bullets = { "A_Shotgun_Dry", 1 },
		animation_character_fire = "AM_Mannequin_Sight_Fire_Heavy",
		animation_reload = "AM_Mannequin_Reload_Shotgun",
		crosshair = "MI_Crosshair_Shotgun",
	},
	sniper = {
		sight = { Vector(0, 0, -4), Rotator(0, 0, 0) },
		left_hand = { Vector(28, 0, 8), Rotator(0, 60, 90) },
		right_hand_offset = Vector(-12, 0, 0),
		shells = "P_Weapon_Shells_762x51",
		sound_dry = "A_Rifle_Dry", sound_load = "A_Rifle_Load", sound_unload = "A_Rifle_Unload",
		sound_last_bullets = { "A_Rifle_Dry", 1 },
		animation_character_fire = "AM_Mannequin_Sight_Fire_Heavy",
		animation_reload = "AM_Mannequin_Reload_Rifle",
	},
}

local ORANGE, GREEN, LIME = { 100, 58, 0 }, { 13, 100, 0 }, { 58, 100, 0 }
local DOUBLE, SINGLE = "DoubleHandedWeapon", "SingleHandedWeapon"
local RIFLE_BULLET, SHOTGUN_BULLET = { 1, 30000, 20000 }, { 6, 10000, 15000 }

-- model, family, ammo settings, damage, spread, recoil, bullet settings and colour, cadence,
-- handling mode, wallbang settings, sight FOV multiplier (or nil), usage settings (or nil), extras.
-- The setter calls follow the same order for every model; `no` lists the setters a model skips.
local rows = {
	{ "AK47", "rifle", { 30, 1000 }, 30, 30, 0.25, RIFLE_BULLET, ORANGE, 0.1, DOUBLE, { 50, 0.75 }, nil, nil,
		{ shells = "P_Weapon_Shells_762x39" } },
	{ "AK74U", "rifle", { 30, 1000 }, 25, 15, 0.3, RIFLE_BULLET, ORANGE, 0.085, DOUBLE, { 50, 0.50 }, nil, nil,
		{ shells = "P_Weapon_Shells_762x39" } },
	{ "GE36", "rifle", { 30, 1000 }, 30, 15, 0.25, RIFLE_BULLET, ORANGE, 0.125, DOUBLE, { 50, 0.5 }, nil, nil },
	{ "Glock", "pistol", { 17, 1000 }, 15, 20, 0.5, RIFLE_BULLET, GREEN, 0.15, SINGLE, { 40, 0.25 }, 0.6,
		{ false, false } },
	{ "DesertEagle", "pistol", { 7, 1000 }, 45, 70, 2, RIFLE_BULLET, GREEN, 0.225, SINGLE, { 100, 0.8 }, 0.6,
		{ false, false }, { shells = "P_Weapon_Shells_50AE" } },
	{ "ColtPython", "pistol", { 7, 1000, 1 }, 45, 70, 2, RIFLE_BULLET, GREEN, 0.35, SINGLE, { 100, 0.8 }, 0.6,
		{ false, false }, { no = { "SetSoundUnload", "SetAnimationFire", "SetMagazineMesh" },
		shells = "P_Weapon_Shells_357" } },
	{ "Lewis", "rifle", { 47, 1000 }, 25, 10, 0.25, RIFLE_BULLET, ORANGE, 0.175, DOUBLE, { 50, 0.6 }, nil, nil,
		{ no = { "SetMagazineMesh" }, shells = "P_Weapon_Shells_762x51" } },
	{ "AR4", "rifle", { 30, 1000 }, 30, 10, 0.25, RIFLE_BULLET, ORANGE, 0.1, DOUBLE, { 50, 0.6 }, nil, nil },
	{ "Moss500", "shotgun", { 6, 1000, 1 }, 30, 70, 3, SHOTGUN_BULLET, ORANGE, 0.9, DOUBLE, { 25, 0.25 }, 0.75, nil,
		{ no = { "SetSoundUnload", "SetMagazineMesh" } } },
	{ "AP5", "smg", { 30, 1000 }, 15, 75, 0.25, RIFLE_BULLET, ORANGE, 0.075, DOUBLE, { 50, 0.5 }, nil, nil },
	{ "SMG11", "smg", { 32, 1000 }, 15, 100, 0.25, RIFLE_BULLET, ORANGE, 0.075, SINGLE, { 50, 0.25 }, 0.55, nil,
		{ animation_reload = "AM_Mannequin_Reload_Pistol" } },
	{ "ASVal", "rifle", { 20, 1000 }, 20, 25, 0.25, RIFLE_BULLET, LIME, 0.07, DOUBLE, { 50, 0.5 }, 0.55, nil,
		{ shells = "P_Weapon_Shells_9x39" } },
	{ "M1911", "pistol", { 8, 1000 }, 20, 20, 0.5, RIFLE_BULLET, GREEN, 0.15, SINGLE, { 40, 0.25 }, 0.6,
		{ false, false }, { shells = "P_Weapon_Shells_45ACP" } },
	{ "Makarov", "pistol", { 8, 1000 }, 20, 20, 0.5, RIFLE_BULLET, GREEN, 0.15, SINGLE, { 40, 0.25 }, 0.6,
		{ false, false } },
	{ "UMP45", "smg", { 25, 1000 }, 35, 50, 0.25, RIFLE_BULLET, ORANGE, 0.1, DOUBLE, { 50, 0.5 }, nil, nil,
		{ shells = "P_Weapon_Shells_45ACP" } },
	{ "P90", "smg", { 50, 1000 }, 25, 150, 0.25, RIFLE_BULLET, ORANGE, 0.07, DOUBLE, { 50, 0.5 }, nil, nil,
		{ no = { "SetAnimationFire" }, shells = "P_Weapon_Shells_57x28",
		sight_mesh = { "SM_T4_Sight", Vector(7, 0, 13) } } },
	{ "GE3", "rifle", { 30, 1000 }, 30, 10, 0.25, RIFLE_BULLET, ORANGE, 0.09, DOUBLE, { 50, 0.5 }, 0.5, nil,
		{ shells = "P_Weapon_Shells_762x51" } },
	{ "AK5C", "rifle", { 30, 1000 }, 30, 10, 0.25, RIFLE_BULLET, ORANGE, 0.09, DOUBLE, { 50, 0.5 }, 0.5, nil },
	{ "SA80", "rifle", { 30, 1000 }, 30, 10, 0.25, RIFLE_BULLET, ORANGE, 0.09, DOUBLE, { 50, 0.5 }, 0.5, nil },
	{ "Ithaca37", "shotgun", { 6, 1000, 1 }, 30, 70, 3, SHOTGUN_BULLET, ORANGE, 0.9, DOUBLE, { 25, 0.25 }, 0.75,
		nil, { no = { "SetSoundUnload", "SetMagazineMesh" } } },
	{ "Rem870", "shotgun", { 6, 1000, 1 }, 30, 70, 3, SHOTGUN_BULLET, ORANGE, 0.9, DOUBLE, { 25, 0.25 }, 0.75,
		nil, { no = { "SetSoundUnload", "SetMagazineMesh" } } },
	{ "SPAS12", "shotgun", { 6, 1000, 1 }, 20, 60, 2, SHOTGUN_BULLET, ORANGE, 0.6, DOUBLE, { 25, 0.25 }, 0.75,
		nil, { no = { "SetSoundUnload", "SetMagazineMesh" } } },
	{ "M1Garand", "rifle", { 8, 1000 }, 35, 10, 0.5, RIFLE_BULLET, ORANGE, 0.2, DOUBLE, { 50, 0.75 }, 0.5,
		{ false, false }, { no = { "SetAnimationFire", "SetMagazineMesh" }, shells = "P_Weapon_Shells_762x63" } },
	{ "AWP", "sniper", { 10, 1000 }, 90, 10, 3, RIFLE_BULLET, ORANGE, 2, DOUBLE, { 50, 0.75 }, 0.1,
		{ false, false }, { no = { "SetSoundUnload", "SetMagazineMesh", "SetCrosshairMaterial" },
		sight_mesh = { "SM_Scope_25x56", Vector(20, 0, 11) } } },
}

-- Builds the factory of one row.
local function factory(row)
	local model, family_name, ammo, damage, spread, recoil, bullet, color, cadence, handling, wallbang, fov,
		usage, extra = table.unpack(row, 1, 14)
	extra = extra or {}
	local family = families[family_name]
	local function value(name)
		if extra[name] ~= nil then return extra[name] end
		return family[name]
	end
	local skipped = {}
	for _, setter in ipairs(extra.no or {}) do
		skipped[setter] = true
	end

	return function(location, rotation)
		local weapon = Weapon(location or Vector(), rotation or Rotator(), key("SK_" .. model))
		-- Calls a setter unless this model skips it.
		local function set(setter, ...)
			if not skipped[setter] then
				weapon[setter](weapon, ...)
			end
		end
		set("SetAmmoSettings", table.unpack(ammo))
		set("SetDamage", damage)
		set("SetSpread", spread)
		set("SetRecoil", recoil)
		set("SetBulletSettings", bullet[1], bullet[2], bullet[3], Color(color[1], color[2], color[3]))
		local sight, left_hand = value("sight"), value("left_hand")
		set("SetSightTransform", sight[1], sight[2])
		set("SetLeftHandTransform", left_hand[1], left_hand[2])
		set("SetRightHandOffset", value("right_hand_offset"))
		set("SetHandlingMode", HandlingMode[handling])
		set("SetCadence", cadence)
		set("SetWallbangSettings", wallbang[1], wallbang[2])
		if fov ~= nil then set("SetSightFOVMultiplier", fov) end
		if usage ~= nil then set("SetUsageSettings", usage[1], usage[2]) end
		set("SetParticlesBulletTrail", key("P_Bullet_Trail"))
		set("SetParticlesBarrel", key("P_Weapon_BarrelSmoke"))
		set("SetParticlesShells", key(value("shells")))
		set("SetSoundDry", key(value("sound_dry")))
		set("SetSoundLoad", key(value("sound_load")))
		set("SetSoundUnload", key(value("sound_unload")))
		set("SetSoundZooming", key("A_AimZoom"))
		set("SetSoundAim", key("A_Rattle"))
		set("SetSoundFire", key("A_" .. model .. "_Shot"))
		local last = value("sound_last_bullets")
		set("SetSoundFireLastBullets", key(last[1]), last[2])
		set("SetAnimationCharacterFire", key(value("animation_character_fire")))
		set("SetAnimationReload", key(value("animation_reload")))
		set("SetAnimationFire", key("A_" .. model .. "_Fire"))
		set("SetMagazineMesh", key("SM_" .. model .. "_Mag_Empty"))
		if value("crosshair") ~= nil then
			set("SetCrosshairMaterial", key(value("crosshair")))
		end
		local sight_mesh = extra.sight_mesh
		if sight_mesh ~= nil then
			weapon:AddStaticMeshAttached("sight", key(sight_mesh[1]), "", sight_mesh[2])
		end
		return weapon
	end
end

for _, row in ipairs(rows) do
	KelvoWorldWeapons[row[1]] = factory(row)
end
