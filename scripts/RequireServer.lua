-- require on the server: the standard searchers first (so a native module from the module folder
-- wins), then one that asks Package.Require for a file of this package.
local function package_searcher(module_name)
	local ok, result = pcall(Package.Require, module_name)
	if ok then
		return function()
			return result
		end
	end
	-- A file that is there but cannot be read is named with its reason, not passed over as missing.
	if type(result) == "string" and string.find(result, "Failed to open file '", 1, true) then
		error(result, 0)
	end
	-- Nothing returned: require goes on and ends with its own not-found error.
end

if package ~= nil and type(package.searchers) == "table" then
	table.insert(package.searchers, package_searcher)
else
	-- Without the package library there is no standard require to extend.
	require = function(...)
		return Package.Require(...)
	end
end
