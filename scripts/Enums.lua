-- Part of the default script library: the enum tables of the native API.

------------------------------------------------------------------------------------------------
-- Enum tables: names of the numeric arguments of the native API. Nothing checks them; the native
-- setters do their own range checks.
------------------------------------------------------------------------------------------------

-- Builds an enum from a list of names numbered from 0 in order.
local function sequence(names)
	local enum = {}
	for i, name in ipairs(names) do
		enum[name] = i - 1
	end
	return enum
end

AimMode = sequence({ "None", "ADS", "ZoomedZoom", "Zoomed", "ZoomedFar" })
AnimationSlotType = sequence({ "FullBody", "UpperBody" })
AttachmentRule = sequence({ "KeepRelative", "KeepWorld", "SnapToTarget" })
AttenuationFunction = sequence({ "Linear", "Logarithmic", "Inverse", "LogReverse", "NaturalSound" })
CameraMode = sequence({ "FPSTPS", "FPSOnly", "TPSOnly" })
-- Collision channels are bit flags.
CollisionChannel = {
	WorldStatic = 1 << 0,
	WorldDynamic = 1 << 1,
	Pawn = 1 << 2,
	PhysicsBody = 1 << 5,
	Vehicle = 1 << 6,
	TracePrimitive = 1 << 16,
	Mesh = 1 << 17,
	Foliage = 1 << 20,
}
CollisionType = sequence({ "Normal", "StaticOnly", "NoCollision" })
ConstraintMotion = sequence({ "Free", "Limited", "Locked" })
-- Deprecated: crosshairs are materials now.
CrosshairType = sequence({ "None", "Regular", "Circle", "Crossbow", "Dot", "Holo", "Launcher", "RegularX",
	"Rocket", "SeparatedTriangle", "Shotgun", "Square", "Submachine", "Tee", "ThreeDots", "Triangle", "Vee" })
CursorType = sequence({ "None", "Default", "TextEditBeam", "ResizeLeftRight", "ResizeUpDown", "ResizeSouthEast",
	"ResizeSouthWest", "CardinalCross", "Crosshairs", "Hand", "GrabHand", "GrabHandClosed", "SlashedCircle",
	"EyeDropper" })
DamageType = sequence({ "Shot", "Explosion", "Punch", "Fall", "RunOverProp", "RunOverVehicle", "Melee", "Unknown" })
DifferentialType = sequence({ "LimitedSlip_4W", "LimitedSlip_FrontDrive", "LimitedSlip_RearDrive", "Open_4W",
	"Open_FrontDrive", "Open_RearDrive" })
FallingMode = sequence({ "None", "Jumping", "Climbing", "Depoting", "Falling", "HighFalling", "Parachuting",
	"SkyDiving" })
FontType = sequence({ "Roboto", "GothicA1", "PoiretOne", "Oswald", "Roboto_Mono", "OpenSans" })
GaitMode = sequence({ "None", "Walking", "Sprinting" })
HandlingMode = sequence({ "SingleHandedWeapon", "DoubleHandedWeapon", "SingleHandedMelee", "DoubleHandedMelee",
	"Throwable", "Torch", "Barrel", "Box" })
HighlightMode = sequence({ "Always", "OnlyHidden", "OnlyVisible" })
InputEvent = sequence({ "Pressed", "Released" })
LightType = sequence({ "Point", "Spot", "React" })
LightProfile = sequence({ "None", "Arrow_Star", "Arrow_Up", "Beam_01", "Beam_02", "Beam_03", "Beam_04", "Beam_05",
	"Beam_06", "Beam_07", "Beam_08", "Beam_LED_01", "Beam_LED_02", "Beam_LED_03", "Beam_LED_04", "Beam_LED_05",
	"Beam_LED_06", "Beam_LED_07", "Bow", "Capped_01", "Capped_02", "Shattered_01", "Shattered_02", "Shattered_03",
	"Shattered_04", "Shattered_05", "SpotLight_01", "SpotLight_02", "SpotLight_03", "SpotLight_04", "Spreadout_01",
	"Spreadout_02", "Spreadout_03", "Spreadout_04", "Star_Bow", "Star_Burst_01", "Star_Burst_02", "Star_Burst_03",
	"Star_Burst_04", "Star_Burst_05", "Star_Burst_06", "Star_Burst_07", "Star_Burst_08", "Star_X_01", "Star_X_02",
	"Wall_Boomerang", "Wall_Inverted_V", "Wall_Star_T", "Wing_6", "Wing_V_01", "Wing_V_02" })
-- Only 0 to 7: Chat and WebUI here are not the server's own log levels for chat and web messages.
LogType = sequence({ "Display", "Warning", "Error", "Debug", "Verbose", "Scripting", "Chat", "WebUI" })
-- Deprecated.
MaterialType = sequence({ "None", "Masked", "Translucent", "TranslucentDepth" })
SoundType = sequence({ "SFX", "Music" })
SoundLoopMode = sequence({ "Default", "Forever", "Never" })
StanceMode = sequence({ "None", "Standing", "Crouching", "Proning" })
SurfaceType = sequence({ "Default", "Carpet", "Concrete", "Grass", "Gravel", "Ground", "MetalLight", "Plastic",
	"Sand", "Snow", "Water", "WoodLight", "Flesh", "MetalHeavy", "WoodHeavy", "Ice", "Mud", "Rock", "Thump", "Glass" })
SwimmingMode = sequence({ "None", "Surface", "Underwater" })
TextRenderAlignCamera = sequence({ "Unaligned", "AlignCameraRotation", "FaceCamera" })
TextRenderBevelType = sequence({ "Linear", "HalfCircle", "Convex", "Concave", "OneStep", "TwoSteps", "Engraved" })
TextRenderHorizontalAlignment = sequence({ "Left", "Center", "Right" })
TextRenderVerticalAlignment = sequence({ "FirstLine", "Top", "Center", "Bottom" })
TriggerType = sequence({ "Sphere", "Box" })
ViewMode = sequence({ "FPS", "TPS1", "TPS2", "TPS3", "TopDown" })
VOIPSetting = sequence({ "Local", "Global", "Muted" })
WeatherType = sequence({ "Clear", "Rain", "Cloudy", "Thunderstorm" })
