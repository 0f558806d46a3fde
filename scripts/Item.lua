-- The deprecated class name Item: creating one warns and creates a Melee.
Item = {}
Item.__index = Item
setmetatable(Item, {
	__call = function(_, ...)
		return Item.new(...)
	end,
})

function Item.new(...)
	__Warning("Using deprecated Class 'Item'! It has been replaced by 'Melee'!")
	return Melee(...)
end

-- The list functions are Melee's own (copied now, after the Melee text installed them).
Item.GetAll = Melee.GetAll
Item.GetPairs = Melee.GetPairs
Item.GetByIndex = Melee.GetByIndex
Item.GetCount = Melee.GetCount
