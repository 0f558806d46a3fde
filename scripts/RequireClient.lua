-- require away from the server: an alias of Package.Require.
require = function(...)
	return Package.Require(...)
end
