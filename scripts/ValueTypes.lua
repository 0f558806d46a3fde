-- Part of the default script library: the value classes Vector, Rotator, Color, Vector2D, Vector4,
-- Matrix and Quat.

------------------------------------------------------------------------------------------------
-- Value classes. Each class T is a global table with T.__index = T whose metatable forwards
-- T(...) to T.new(...); an instance is a plain table of number fields with T as metatable. The
-- native marshalling recognises Vector, Rotator, Color and Vector2D by that metatable.
------------------------------------------------------------------------------------------------

local function value_class()
	local class = {}
	class.__index = class
	setmetatable(class, {
		__call = function(_, ...)
			return class.new(...)
		end,
	})
	return class
end

-- The constructors and operators below are the hot paths of script maths, so each is compiled
-- once per class into straight-line Lua (no loops, no temporary tables) from one template.
-- expand("a.@ + b.@", { "X", "Y" }, ", ") gives "a.X + b.X, a.Y + b.Y".
local function expand(template, fields, separator)
	local parts = {}
	for i, field in ipairs(fields) do
		parts[i] = (template:gsub("@", field))
	end
	return table.concat(parts, separator)
end

-- Compiles the body of a function over the class (upvalues: class, type, tonumber, setmetatable).
local function compile(class_name, body)
	local chunk = assert(load("local class, type, tonumber, setmetatable = ... return " .. body,
		"=" .. class_name, "t"))
	return chunk
end

-- Constructor: every argument through tonumber; the first field defaults to 0 and the others to
-- the first, except the last when `last_default` is given (Color's alpha defaults to 1).
local function fill_constructor(class, class_name, fields, last_default)
	local params, values = {}, {}
	for i, field in ipairs(fields) do
		params[i] = "p" .. i
		local default = (i == #fields and last_default ~= nil) and tostring(last_default) or "first"
		values[i] = i == 1 and (field .. " = first") or (field .. " = tonumber(p" .. i .. ") or " .. default)
	end
	local body = "function(" .. table.concat(params, ", ") .. ")\n"
		.. "\tlocal first = tonumber(p1) or 0\n"
		.. "\treturn setmetatable({ " .. table.concat(values, ", ") .. " }, class)\n"
		.. "end"
	return compile(class_name, body)(class, type, tonumber, setmetatable)
end

-- Component-wise binary operator; a right operand that is not a table is first made into an
-- instance of the class (only the right one: a number on the left fails when it is indexed).
local function componentwise(class, class_name, fields, symbol)
	local body = "function(a, b)\n"
		.. "\tif type(b) ~= 'table' then b = class.new(b) end\n"
		.. "\treturn setmetatable({ " .. expand("@ = a.@ " .. symbol .. " b.@", fields, ", ") .. " }, class)\n"
		.. "end"
	return compile(class_name, body)(class, type, tonumber, setmetatable)
end

-- Installs +, -, * and, when wanted, / on a class.
local function arithmetic(class, class_name, fields, with_division)
	class.__add = componentwise(class, class_name, fields, "+")
	class.__sub = componentwise(class, class_name, fields, "-")
	class.__mul = componentwise(class, class_name, fields, "*")
	if with_division then
		class.__div = componentwise(class, class_name, fields, "/")
	end
end

-- == comparing every field exactly.
local function exact_equality(class_name, fields)
	return compile(class_name, "function(a, b) return " .. expand("a.@ == b.@", fields, " and ") .. " end")()
end

-- tostring as "Name(F1 = v1, F2 = v2)" with Lua's number formatting.
local function describe(name, fields)
	return function(self)
		local parts = {}
		for i, field in ipairs(fields) do
			parts[i] = field .. " = " .. tostring(self[field])
		end
		return name .. "(" .. table.concat(parts, ", ") .. ")"
	end
end

local DEFAULT_TOLERANCE = 0.000001

-- Color ---------------------------------------------------------------------------------------
local COLOR_FIELDS = { "R", "G", "B", "A" }
Color = value_class()
Color.new = fill_constructor(Color, "Color", COLOR_FIELDS, 1)
arithmetic(Color, "Color", COLOR_FIELDS, true)
Color.__eq = exact_equality("Color", COLOR_FIELDS)
Color.__tostring = describe("Color", COLOR_FIELDS)

Color.WHITE = Color(1, 1, 1)
Color.BLACK = Color(0, 0, 0)
Color.RED = Color(1, 0, 0)
Color.GREEN = Color(0, 1, 0)
Color.BLUE = Color(0, 0, 1)
Color.YELLOW = Color(1, 1, 0)
Color.CYAN = Color(0, 1, 1)
Color.MAGENTA = Color(1, 0, 1)
Color.ORANGE = Color(1, 0.5, 0)
Color.CHARTREUSE = Color(0.5, 1, 1)
Color.AQUAMARINE = Color(0, 1, 0.5)
Color.AZURE = Color(0, 0.5, 1)
Color.VIOLET = Color(0.5, 0, 1)
Color.ROSE = Color(1, 0, 0.5)
Color.PALETTE = {
	Color.WHITE, Color.BLACK, Color.RED, Color.GREEN, Color.BLUE, Color.YELLOW, Color.CYAN,
	Color.MAGENTA, Color.ORANGE, Color.CHARTREUSE, Color.AQUAMARINE, Color.AZURE, Color.VIOLET, Color.ROSE,
}

function Color.RandomPalette()
	return Color.PALETTE[math.random(#Color.PALETTE)]
end

function Color.Random()
	return Color(math.random(), math.random(), math.random())
end

-- Bytes 0..255 (larger values count as 255).
function Color.FromRGBA(r, g, b, a)
	a = a or 255
	return Color(math.min(r, 255) / 255, math.min(g, 255) / 255, math.min(b, 255) / 255, math.min(a, 255) / 255)
end

-- Note the argument order c, y, m, k.
function Color.FromCYMK(c, y, m, k, a)
	a = a or 1
	return Color(1 - (c * (1 - k) + k), 1 - (m * (1 - k) + k), 1 - (y * (1 - k) + k), a)
end

local function hue_to_channel(p, q, t)
	if t < 0 then t = t + 1 end
	if t > 1 then t = t - 1 end
	if t < 1 / 6 then return p + (q - p) * 6 * t end
	if t < 1 / 2 then return q end
	if t < 2 / 3 then return p + (q - p) * (2 / 3 - t) * 6 end
	return p
end

-- Hue in degrees, saturation and lightness in 0..1.
function Color.FromHSL(h, s, l)
	h = h / 360
	if s == 0 then
		return Color(l, l, l)
	end
	local q = l < 0.5 and l * (1 + s) or l + s - l * s
	local p = 2 * l - q
	return Color(hue_to_channel(p, q, h + 1 / 3), hue_to_channel(p, q, h), hue_to_channel(p, q, h - 1 / 3))
end

function Color.FromHSV(h, s, v)
	local l = (2 - s) * v / 2
	if l ~= 0 then
		if l == 1 then
			s = 0
		elseif l < 0.5 then
			s = s * v / (l * 2)
		else
			s = s * v / (2 - l * 2)
		end
	end
	return Color.FromHSL(h, s, l)
end

-- "#RGB", "#RGBA", "#RRGGBB" or "#RRGGBBAA" (the "#" optional). Any other length, or a text that
-- is not hexadecimal, gives nothing.
function Color.FromHEX(text)
	text = tostring(text):gsub("^#", "", 1)
	local value = text:match("^%x+$") and tonumber(text, 16)
	if not value then
		return
	end
	local length = #text
	if length == 3 or length == 4 then
		if length == 3 then
			value = (value << 4) | 0xF
		end
		return Color(((value >> 12) & 0xF) / 15, ((value >> 8) & 0xF) / 15, ((value >> 4) & 0xF) / 15,
			(value & 0xF) / 15)
	elseif length == 6 or length == 8 then
		if length == 6 then
			value = (value << 8) | 0xFF
		end
		return Color.FromRGBA((value >> 24) & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)
	end
end

-- Vector2D ------------------------------------------------------------------------------------
local VECTOR2D_FIELDS = { "X", "Y" }
Vector2D = value_class()
Vector2D.new = fill_constructor(Vector2D, "Vector2D", VECTOR2D_FIELDS)
arithmetic(Vector2D, "Vector2D", VECTOR2D_FIELDS, true)
Vector2D.__unm = function(v) return Vector2D(-v.X, -v.Y) end
Vector2D.__eq = exact_equality("Vector2D", VECTOR2D_FIELDS)
Vector2D.__tostring = describe("Vector2D", VECTOR2D_FIELDS)

-- Vector4 -------------------------------------------------------------------------------------
local VECTOR4_FIELDS = { "X", "Y", "Z", "W" }
Vector4 = value_class()
Vector4.new = fill_constructor(Vector4, "Vector4", VECTOR4_FIELDS)
Vector4.__tostring = describe("Vector4", VECTOR4_FIELDS)

-- Matrix --------------------------------------------------------------------------------------
-- A 4 by 4 list of rows in M. Built from a Rotator (and an optional Vector origin in row 4);
-- anything else gives the zero matrix.
Matrix = value_class()

function Matrix.new(rotation, origin)
	local M = {}
	for i = 1, 4 do
		M[i] = { 0, 0, 0, 0 }
	end
	if getmetatable(rotation) == Rotator then
		local p, y, r = math.rad(rotation.Pitch), math.rad(rotation.Yaw), math.rad(rotation.Roll)
		local cp, sp, cy, sy, cr, sr = math.cos(p), math.sin(p), math.cos(y), math.sin(y), math.cos(r), math.sin(r)
		M[1] = { cp * cy, cp * sy, sp, 0 }
		M[2] = { sr * sp * cy - cr * sy, sr * sp * sy + cr * cy, -sr * cp, 0 }
		M[3] = { -(cr * sp * cy + sr * sy), cy * sr - cr * sp * sy, cr * cp, 0 }
		if getmetatable(origin) == Vector then
			M[4] = { origin.X, origin.Y, origin.Z, 1 }
		else
			M[4] = { 0, 0, 0, 1 }
		end
	end
	return setmetatable({ M = M }, Matrix)
end

-- Each row times the vector.
function Matrix:TransformVector4(v)
	local M = self.M
	local out = {}
	for i = 1, 4 do
		out[i] = M[i][1] * v.X + M[i][2] * v.Y + M[i][3] * v.Z + M[i][4] * v.W
	end
	return Vector4(out[1], out[2], out[3], out[4])
end

function Matrix:TransformVector(v)
	local r = self:TransformVector4(Vector4(v.X, v.Y, v.Z, 0))
	return Vector(r.X, r.Y, r.Z)
end

function Matrix:GetTransposed()
	local transposed = Matrix()
	for i = 1, 4 do
		for j = 1, 4 do
			transposed.M[j][i] = self.M[i][j]
		end
	end
	return transposed
end

function Matrix:__tostring()
	local rows = {}
	for i = 1, 4 do
		local entries = {}
		for j = 1, 4 do
			entries[j] = tostring(self.M[i][j])
		end
		rows[i] = table.concat(entries, ",\t")
	end
	return "Matrix(" .. table.concat(rows, "\n\t\t\t\t\t") .. ")"
end

-- Quat ----------------------------------------------------------------------------------------
-- Quat() is all zeros, not the identity.
local QUAT_FIELDS = { "X", "Y", "Z", "W" }
Quat = value_class()
Quat.new = fill_constructor(Quat, "Quat", QUAT_FIELDS)
Quat.__tostring = describe("Quat", QUAT_FIELDS)

-- Both operands must be Quat.
function Quat.__add(a, b)
	return Quat(a.X + b.X, a.Y + b.Y, a.Z + b.Z, a.W + b.W)
end

function Quat.__sub(a, b)
	return Quat(a.X - b.X, a.Y - b.Y, a.Z - b.Z, a.W - b.W)
end

-- The product through eight partial products.
function Quat.__mul(a, b)
	local t0 = (a.Z - a.Y) * (b.Y - b.Z)
	local t1 = (a.W + a.X) * (b.W + b.X)
	local t2 = (a.W - a.X) * (b.Y + b.Z)
	local t3 = (a.Y + a.Z) * (b.W - b.X)
	local t4 = (a.Z - a.X) * (b.X - b.Y)
	local t5 = (a.Z + a.X) * (b.X + b.Y)
	local t6 = (a.W + a.Y) * (b.W - b.Z)
	local t7 = (a.W - a.Y) * (b.W + b.Z)
	local t8 = t5 + t6 + t7
	local t9 = 0.5 * (t4 + t8)
	return Quat(t1 + t9 - t8, t2 + t9 - t7, t3 + t9 - t6, t0 + t9 - t5)
end

function Quat:Normalize(tolerance)
	tolerance = tolerance or DEFAULT_TOLERANCE
	local square_sum = self.X * self.X + self.Y * self.Y + self.Z * self.Z + self.W * self.W
	if square_sum >= tolerance then
		local scale = 1 / math.sqrt(square_sum)
		self.X, self.Y, self.Z, self.W = self.X * scale, self.Y * scale, self.Z * scale, self.W * scale
	else
		self.X, self.Y, self.Z, self.W = 0, 0, 0, 1
	end
end

function Quat:Inverse()
	return Quat(-self.X, -self.Y, -self.Z, self.W)
end

function Quat:Rotator()
	local X, Y, Z, W = self.X, self.Y, self.Z, self.W
	local t = Z * X - W * Y
	local yaw_y = 2 * (W * Z + X * Y)
	local yaw_x = 1 - 2 * (Y * Y + Z * Z)
	local threshold = 0.4999995
	local degrees = 180 / math.pi
	local yaw = math.atan(yaw_y, yaw_x) * degrees
	if t < -threshold then
		return Rotator(-90, yaw, KelvoMath.NormalizeAxis(-yaw - 2 * math.atan(X, W) * degrees))
	elseif t > threshold then
		return Rotator(90, yaw, KelvoMath.NormalizeAxis(yaw - 2 * math.atan(X, W) * degrees))
	end
	return Rotator(math.asin(2 * t) * degrees, yaw,
		math.atan(-2 * (W * X + Y * Z), 1 - 2 * (X * X + Y * Y)) * degrees)
end

-- Shared by Rotator and Vector.
local function is_nearly_zero(fields)
	return function(self, tolerance)
		tolerance = tolerance or DEFAULT_TOLERANCE
		for _, field in ipairs(fields) do
			if math.abs(self[field]) > tolerance then
				return false
			end
		end
		return true
	end
end

local function is_zero(fields)
	return function(self)
		for _, field in ipairs(fields) do
			if self[field] ~= 0 then
				return false
			end
		end
		return true
	end
end

-- Rotator -------------------------------------------------------------------------------------
-- Degrees. No division, negation or equality operator: == compares identity; use Equals.
local ROTATOR_FIELDS = { "Pitch", "Yaw", "Roll" }
Rotator = value_class()
Rotator.new = fill_constructor(Rotator, "Rotator", ROTATOR_FIELDS)
arithmetic(Rotator, "Rotator", ROTATOR_FIELDS, false)
Rotator.__tostring = describe("Rotator", ROTATOR_FIELDS)
Rotator.IsNearlyZero = is_nearly_zero(ROTATOR_FIELDS)
Rotator.IsZero = is_zero(ROTATOR_FIELDS)

-- Angles that differ by whole turns are equal.
function Rotator:Equals(other, tolerance)
	tolerance = tolerance or DEFAULT_TOLERANCE
	for _, field in ipairs(ROTATOR_FIELDS) do
		if math.abs(KelvoMath.NormalizeAxis(self[field] - other[field])) > tolerance then
			return false
		end
	end
	return true
end

function Rotator:Normalize()
	self.Pitch = KelvoMath.NormalizeAxis(self.Pitch)
	self.Yaw = KelvoMath.NormalizeAxis(self.Yaw)
	self.Roll = KelvoMath.NormalizeAxis(self.Roll)
end

function Rotator:GetNormalized()
	local copy = Rotator(self.Pitch, self.Yaw, self.Roll)
	copy:Normalize()
	return copy
end

function Rotator:GetForwardVector()
	local p, y = math.rad(self.Pitch % 360), math.rad(self.Yaw % 360)
	local cp = math.cos(p)
	return Vector(cp * math.cos(y), cp * math.sin(y), math.sin(p))
end

function Rotator:RotateVector(v)
	return Matrix(self):TransformVector(v)
end

function Rotator:UnrotateVector(v)
	return Matrix(self):GetTransposed():TransformVector(v)
end

function Rotator:Quaternion()
	local half = math.pi / 360 -- degrees to radians, halved
	local p, y, r = (self.Pitch % 360) * half, (self.Yaw % 360) * half, (self.Roll % 360) * half
	local SP, CP = math.sin(p), math.cos(p)
	local SY, CY = math.sin(y), math.cos(y)
	local SR, CR = math.sin(r), math.cos(r)
	return Quat(CR * SP * SY - SR * CP * CY, -CR * SP * CY - SR * CP * SY, CR * CP * SY - SR * SP * CY,
		CR * CP * CY + SR * SP * SY)
end

-- Random pitch and yaw; a random roll only when asked for.
function Rotator.Random(roll)
	return Rotator(math.random() * 360, math.random() * 360, roll and math.random() * 360 or 0)
end

-- Vector --------------------------------------------------------------------------------------
local VECTOR_FIELDS = { "X", "Y", "Z" }
Vector = value_class()
Vector.new = fill_constructor(Vector, "Vector", VECTOR_FIELDS)
arithmetic(Vector, "Vector", VECTOR_FIELDS, true)
Vector.__eq = exact_equality("Vector", VECTOR_FIELDS)
Vector.__tostring = describe("Vector", VECTOR_FIELDS)
Vector.IsNearlyZero = is_nearly_zero(VECTOR_FIELDS)
Vector.IsZero = is_zero(VECTOR_FIELDS)

function Vector.__unm(v)
	return Vector(-v.X, -v.Y, -v.Z)
end

-- Cross product.
function Vector.__pow(a, b)
	if type(b) ~= "table" then
		b = Vector(b)
	end
	return Vector(a.Y * b.Z - a.Z * b.Y, a.Z * b.X - a.X * b.Z, a.X * b.Y - a.Y * b.X)
end

function Vector:Equals(other, tolerance)
	tolerance = tolerance or DEFAULT_TOLERANCE
	return math.abs(self.X - other.X) <= tolerance and math.abs(self.Y - other.Y) <= tolerance
		and math.abs(self.Z - other.Z) <= tolerance
end

function Vector:SizeSquared()
	return self.X * self.X + self.Y * self.Y + self.Z * self.Z
end

function Vector:Size()
	return math.sqrt(self:SizeSquared())
end

function Vector:DistanceSquared(other)
	return (other - self):SizeSquared()
end

function Vector:Distance(other)
	return math.sqrt(self:DistanceSquared(other))
end

-- In place; false (and unchanged) when too short to have a direction.
function Vector:Normalize(tolerance)
	tolerance = tolerance or DEFAULT_TOLERANCE
	local square_size = self:SizeSquared()
	if square_size > tolerance then
		local scale = 1 / math.sqrt(square_size)
		self.X, self.Y, self.Z = self.X * scale, self.Y * scale, self.Z * scale
		return true
	end
	return false
end

function Vector:GetUnsafeNormal()
	return self * (1 / self:Size())
end

function Vector:GetSafeNormal(tolerance)
	tolerance = tolerance or DEFAULT_TOLERANCE
	local square_size = self:SizeSquared()
	if square_size == 1 then
		return self
	elseif square_size < tolerance then
		return Vector(0, 0, 0)
	end
	return self * (1 / math.sqrt(square_size))
end

function Vector:Rotation()
	return Rotator(math.deg(math.atan(self.Z, math.sqrt(self.X * self.X + self.Y * self.Y))),
		math.deg(math.atan(self.Y, self.X)), 0)
end
