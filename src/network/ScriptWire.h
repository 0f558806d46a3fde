// Wire form of ScriptValue: one kind byte and the kind's payload, with entity references as
// entity ids. Lists of values are the arguments of remote events.
#pragma once

#include "network/WireForms.h"
#include "scripting/ScriptValue.h"

#include <vector>

namespace kelvo::network
{
using kelvo::scripting::ScriptValue;

// Values nest (arrays, maps) at most this deep on the wire in either direction: deeper input is
// refused instead of exhausting the stack.
inline constexpr int kMaxWireValueDepth = 64;

// Writes the kind byte and payload. Throws std::runtime_error("Invalid Entity!") for a userdata
// that is not an entity wrapper or whose entity is gone, so the message being built is not sent. Functions, opaque
// pointers and deferred entities travel as the bare kind byte after a Warning. Each entity written
// (unless the writer only measures) first has its held state sent (SendHeldStateOf), so the
// message cannot overtake the changes made to that entity before it.
void WriteScriptValue(NetWriter& w, const ScriptValue& value);
// Throws std::runtime_error("Invalid Entity!") when value holds, at any depth, an entity object
// whose entity is gone: what keeps values beyond the call refuses them as the writer does.
void RefuseGoneEntities(const ScriptValue& value);
void WriteScriptValueArray(NetWriter& w, const std::vector<ScriptValue>& values);

// Reads one value. Entity ids are resolved through the entity seam (a missing entity becomes a
// deferred entity). Kinds that cannot travel and unknown kinds read as nil after a Warning.
// Nesting deeper than kMaxWireValueDepth and negative counts throw std::length_error.
ScriptValue ReadScriptValue(NetReader& r);
std::vector<ScriptValue> ReadScriptValueArray(NetReader& r);
// The payload of kind 6: the count and the pairs; a repeated key keeps its first value.
ScriptValue ReadScriptValueMap(NetReader& r);
// The arguments of a remote event: a list of values.
inline std::vector<ScriptValue> ReadArguments(NetReader& r)
{
    return ReadScriptValueArray(r);
}

} // namespace kelvo::network

// The forms of ScriptValue for the generic WriteValue/ReadValue (lists and maps of values too).
namespace kelvo::scripting
{
inline void WireWrite(kelvo::network::NetWriter& w, const ScriptValue& value)
{
    kelvo::network::WriteScriptValue(w, value);
}
inline ScriptValue WireRead(kelvo::network::NetReader& r, ScriptValue*)
{
    return kelvo::network::ReadScriptValue(r);
}
} // namespace kelvo::scripting
