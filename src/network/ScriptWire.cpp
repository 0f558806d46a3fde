// Wire form of ScriptValue.
#include "network/ScriptWire.h"

#include "foundation/Log.h"
#include "network/Seams.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvo::network
{
using kelvo::scripting::GetScriptValueKindName;
using kelvo::scripting::ScriptValueKind;

namespace
{
// Depth starts at 0 for a top-level value and grows by one per array or map level. A value deeper
// than the limit throws before writing its own byte, which abandons the whole message.
void WriteValueAt(NetWriter& w, const ScriptValue& value, int depth)
{
    if (depth > kMaxWireValueDepth)
        throw std::length_error("Scripting value nests too deep to be sent to the network!");
    const auto kind = value.Kind();
    // Entities inside stored values are kept by id; on the wire they are entity references, which
    // the receiver resolves itself.
    const auto wireKind = kind == ScriptValueKind::EntityDeferred ? ScriptValueKind::Userdata : kind;
    // The kind byte goes out before the switch, so a kind with no case still leaves a bare byte.
    // The switch uses the stored kind, so EntityDeferred reaches its own case while travelling
    // under the Userdata kind.
    w.WriteU8(static_cast<uint8_t>(wireKind));
    switch (kind)
    {
    case ScriptValueKind::Boolean:
        w.WriteBool(value.GetBoolean());
        break;
    case ScriptValueKind::Integer:
    {
        // The wire's integer is 32 bits and its other number form a single-precision float:
        // neither keeps a wider integer, and a changed number must not arrive as if it were sent.
        const int64_t number = value.GetInteger();
        // 3000000000 throws here, while -2147483648 and 2147483647 pass. The reader widens the
        // 32-bit value back into a ScriptValue::Integer.
        if (number < INT32_MIN || number > INT32_MAX)
            throw std::range_error("The integer " + std::to_string(number) +
                                   " cannot be sent to the network: it is outside the 32-bit range "
                                   "(-2147483648 to 2147483647). Send it as a string instead.");
        w.WriteI32(static_cast<int32_t>(number));
        break;
    }
    case ScriptValueKind::Number:
        // The double is narrowed to a float, and ReadValueAt widens it back to a double.
        w.WriteFloat(static_cast<float>(value.GetNumber()));
        break;
    case ScriptValueKind::String:
        w.WriteString(value.GetString());
        break;
    case ScriptValueKind::Userdata:
    {
        // Id 0 is an entity that is gone: the receiver would read it as nil, so a value that
        // names it is refused like one that names no entity.
        const auto id = Hooks().EntityIdOfUserdata ? Hooks().EntityIdOfUserdata(value.GetUserdata())
                                                   : std::optional<uint32_t>{};
        // nullopt covers two cases: the hook is empty, or the userdata is not an entity wrapper.
        // Both refuse the value, just as a detached wrapper's id 0 does.
        if (!id || *id == 0)
            throw std::runtime_error("Invalid Entity!");
        w.WriteEntity(KelvoNetworkEntity{*id}); // after the entity's held state
        break;
    }
    case ScriptValueKind::Array:
    {
        const auto& list = value.GetArray();
        const std::size_t n = list ? list->size() : 0;
        w.WriteCount(n);
        // A null array writes a count of 0. The loop stops once the writer has overflowed, so a
        // failed message does not recurse further.
        for (std::size_t i = 0; i < n && !w.Overflowed(); ++i)
            WriteValueAt(w, (*list)[i], depth + 1);
        break;
    }
    case ScriptValueKind::Map:
    {
        const auto& map = value.GetMap();
        w.WriteCount(map ? map->size() : 0);
        if (map)
            for (const auto& [k, v] : *map)
            {
                if (w.Overflowed())
                    break;
                // Each key is written before its value, the order ReadMapAt reads them in.
                WriteValueAt(w, k, depth + 1);
                WriteValueAt(w, v, depth + 1);
            }
        break;
    }
    case ScriptValueKind::Nil:
        break;
    case ScriptValueKind::EntityDeferred:
        // The stored id is cast to uint32, the same 32 bits that ReadValueAt cast to int32 when it
        // made the deferred entity.
        w.WriteEntity(KelvoNetworkEntity{static_cast<uint32_t>(value.GetDeferredEntity())});
        break;
    case ScriptValueKind::Vector:
        w.WriteVectorNetQuantize100(value.GetVector());
        break;
    case ScriptValueKind::Rotator:
        w.WriteCompressedRotator(value.GetRotator());
        break;
    case ScriptValueKind::Color:
        w.WriteColor(value.GetColor());
        break;
    case ScriptValueKind::Vector2D:
        w.WriteVector2D(value.GetVector2D());
        break;
    default:
        // Opaque pointers, functions and deferred entities mean nothing on the other side.
        Log(KelvoLog::Warning, "Sending invalid Scripting Value Data (type '%s') to the network! It will be nullified.",
            GetScriptValueKindName(static_cast<uint8_t>(kind)));
        break;
    }
}

void RefuseGoneEntitiesAt(const ScriptValue& value, int depth)
{
    if (depth > kMaxWireValueDepth)
        return; // the store's own check refuses what nests this deep
    switch (value.Kind())
    {
    case ScriptValueKind::Userdata:
        // Only an entity whose id is 0 throws here. A userdata that is not an entity, or a missing
        // hook, passes, because the writer refuses those cases itself.
        if (Hooks().EntityIdOfUserdata)
            if (const auto id = Hooks().EntityIdOfUserdata(value.GetUserdata()); id && *id == 0)
                throw std::runtime_error("Invalid Entity!");
        break;
    case ScriptValueKind::Array:
        if (const auto& list = value.GetArray())
            for (const ScriptValue& item : *list)
                RefuseGoneEntitiesAt(item, depth + 1);
        break;
    case ScriptValueKind::Map:
        if (const auto& map = value.GetMap())
            for (const auto& [k, v] : *map)
            {
                RefuseGoneEntitiesAt(k, depth + 1);
                RefuseGoneEntitiesAt(v, depth + 1);
            }
        break;
    default:
        break;
    }
}

// This declaration is needed because arrays and maps read their elements through ReadValueAt.
ScriptValue ReadValueAt(NetReader& r, int depth);

ScriptValue ReadArrayAt(NetReader& r, int depth)
{
    // Every value takes at least its kind byte, which bounds the count before reserving.
    const uint32_t n = r.ReadCount(1);
    auto list = std::make_shared<kelvo::scripting::ScriptArray>();
    list->reserve(n);
    // The loop stops once the reader fails, so a truncated list comes back shorter than its count.
    for (uint32_t i = 0; i < n && !r.Failed(); ++i)
        list->push_back(ReadValueAt(r, depth + 1));
    return ScriptValue::Array(std::move(list));
}

ScriptValue ReadMapAt(NetReader& r, int depth)
{
    // Each pair takes at least two bytes, one kind byte for the key and one for the value.
    const uint32_t n = r.ReadCount(2);
    auto map = std::make_shared<kelvo::scripting::ScriptMap>();
    map->reserve(n);
    for (uint32_t i = 0; i < n && !r.Failed(); ++i)
    {
        ScriptValue key = ReadValueAt(r, depth + 1);
        ScriptValue value = ReadValueAt(r, depth + 1);
        kelvo::scripting::MapInsert(*map, std::move(key), std::move(value));
    }
    return ScriptValue::Map(std::move(map));
}

ScriptValue ReadValueAt(NetReader& r, int depth)
{
    // The depth is checked before the kind byte is read.
    if (depth > kMaxWireValueDepth)
        throw std::length_error("Scripting value from the network nests too deep.");
    const uint8_t kind = r.ReadU8();
    // A kind byte that could not be read yields nil instead of a branch on an unread value.
    if (r.Failed())
        return ScriptValue();
    switch (static_cast<ScriptValueKind>(kind))
    {
    case ScriptValueKind::Boolean:
        return ScriptValue::Boolean(r.ReadU8() != 0);
    case ScriptValueKind::Integer:
        return ScriptValue::Integer(r.ReadI32());
    case ScriptValueKind::Number:
        return ScriptValue::Number(static_cast<double>(r.ReadFloat()));
    case ScriptValueKind::String:
        return ScriptValue::String(r.ReadString());
    case ScriptValueKind::Userdata:
    {
        const uint32_t id = r.ReadU32();
        // A truncated reference stops here, before any id is handed to ResolveEntity.
        if (r.Failed())
            return ScriptValue();
        if (auto found = Hooks().ResolveEntity(id))
            return *found;
        Log(KelvoLog::Debug, "Failed to retrieve Entity from Network Event! Maybe entity was destroyed or wasn't "
                             "spawned yet? Overriding it by Entity Deferred.");
        // The reference becomes a deferred entity holding the same id, cast to int32.
        return ScriptValue::Deferred(static_cast<int32_t>(id));
    }
    case ScriptValueKind::Array:
        return ReadArrayAt(r, depth);
    case ScriptValueKind::Map:
        return ReadMapAt(r, depth);
    case ScriptValueKind::Nil:
        return ScriptValue();
    case ScriptValueKind::Vector:
        return ScriptValue::From(r.ReadVectorNetQuantize100());
    case ScriptValueKind::Rotator:
        return ScriptValue::From(r.ReadCompressedRotator());
    case ScriptValueKind::Color:
        return ScriptValue::From(r.ReadColor());
    case ScriptValueKind::Vector2D:
        return ScriptValue::From(r.ReadVector2D());
    // This branch takes any kind byte without a case here, including the bare bytes the writer
    // sends for kinds it cannot carry.
    default:
        Log(KelvoLog::Warning,
            "Received invalid Scripting Value Data (type '%s' - %d) from the network! It will be nullified.",
            GetScriptValueKindName(kind), static_cast<int>(kind));
        return ScriptValue();
    }
}
} // namespace

// The check starts at depth 0, the same depth the writer starts at.
void RefuseGoneEntities(const ScriptValue& value)
{
    RefuseGoneEntitiesAt(value, 0);
}

void WriteScriptValue(NetWriter& w, const ScriptValue& value)
{
    WriteValueAt(w, value, 0);
}

void WriteScriptValueArray(NetWriter& w, const std::vector<ScriptValue>& values)
{
    // Argument lists have no kind byte, only a count and then the values.
    w.WriteCount(values.size());
    for (const auto& v : values)
    {
        if (w.Overflowed())
            break;
        // List elements start at depth 1, one level down, so each argument may nest one level less
        // than a top-level value.
        WriteValueAt(w, v, 1);
    }
}

ScriptValue ReadScriptValue(NetReader& r)
{
    return ReadValueAt(r, 0);
}

std::vector<ScriptValue> ReadScriptValueArray(NetReader& r)
{
    // This reader mirrors WriteScriptValueArray: a count, bounded at one byte per value, then
    // values starting at depth 1.
    const uint32_t n = r.ReadCount(1);
    std::vector<ScriptValue> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n && !r.Failed(); ++i)
        out.push_back(ReadValueAt(r, 1));
    return out;
}

ScriptValue ReadScriptValueMap(NetReader& r)
{
    // This reads a map payload with no kind byte in front of it, and its keys and values start at
    // depth 1.
    return ReadMapAt(r, 0);
}

} // namespace kelvo::network
