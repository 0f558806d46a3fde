-- The HTTP table (server only): requests through the package's native HTTP object, which the
-- class event "Init" delivers into HTTP_I.
HTTP_I = nil
HTTP = {}

-- Asynchronous: the result reaches the callback (status, data) in a later tick.
function HTTP.Request(...)
	return HTTP_I:Request(...)
end

-- Blocking: returns { Status = integer, Data = text }.
function HTTP.RequestSync(...)
	return HTTP_S.RequestSync(...)
end

HTTP_S.Subscribe("Init", function(http_object)
	HTTP_I = http_object
end)
