// The table of the engine's twenty classes: every class is created in its package's engine by its
// registrar (ClassRegistrars.h; the registrars' bodies are compiled a few classes per source), in
// the table's order and pass.
#include "scripting/api/ScriptRegistration.h"
#include "scripting/api/ClassRegistrars.h"

#include "packages/KelvoPackage.h"

#include <mutex>
#include <unordered_map>

namespace kelvo::api
{
namespace
{
// Keeps one object per key for each element type T, shared by every list that calls it. The first
// call for a key runs add and remembers what add appended. Every later call with that key appends
// the same shared_ptr without running add. The mutex and the map are function statics, so the
// function-list and property-list instantiations each have their own.
template <class T>
void AddShared(std::vector<std::shared_ptr<T>>& list, const std::string& key, const std::function<void()>& add)
{
    // Packages load on the main thread; the lock only keeps a stray caller from racing it.
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<T>> made;
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto found = made.find(key); found != made.end())
    {
        list.push_back(found->second);
        return;
    }
    // Only an add that appended exactly one element is remembered. If add appended none or
    // several, nothing is stored and the next call with this key runs add again. Example: a list
    // holding 4 before and 5 after has its list.back() kept under key.
    const std::size_t before = list.size();
    add();
    if (list.size() == before + 1)
        made.emplace(key, list.back());
}
} // namespace

void AddSharedFunction(kelvo::scripting::FunctionList& list, const std::string& key, const std::function<void()>& add)
{
    AddShared(list, key, add);
}

void AddSharedProperty(kelvo::scripting::PropertyList& list, const std::string& key, const std::function<void()>& add)
{
    AddShared(list, key, add);
}

namespace
{
// Classes whose bindings another part registers: their complete sizes stand for what is built.
ListSizes FileBuiltSizes()
{
    // These are the same sizes as the File row's complete server sizes, so File counts as fully
    // built.
    return {16, 8, 0};
}

using enum RegistrationPass;

// Every entity row is in the ScriptClasses pass. Its shared kind is Entity or Actor when the
// traits name that table, and Pickable for any other table value. The name, the shared-last flag,
// the registrar and the built-sizes function all come from SX.
template <class SX>
constexpr ScriptClassSpec EntityRow(bool sideFlag, ListSizes server, uint8_t notOnServer)
{
    using Traits = ScriptEntityTraits<SX>;
    const SharedKind shared = Traits::kShared == SharedTable::Entity  ? SharedKind::Entity
                              : Traits::kShared == SharedTable::Actor ? SharedKind::Actor
                                                                      : SharedKind::Pickable;
    return {Traits::kName, kelvo::scripting::type_hash<SX>(), ScriptClasses, shared, Traits::kSharedLast,
            sideFlag,     server, notOnServer, &RegisterEntityClass<SX>, &EntityBuiltSizes<SX>};
}

// The order is the engine's class order; the registrars of each pass run in it.
const ScriptClassSpec kClassTable[] = {
    {"File", kelvo::scripting::type_hash<SFile>(), ServerClasses, SharedKind::None, false, false, {16, 8, 0}, 0,
     &RegisterFileClass, &FileBuiltSizes},
    {"Server", kelvo::scripting::type_hash<SServer>(), ServerClasses, SharedKind::None, false, false, {2, 31, 0}, 0,
     &RegisterServerClass, &StaticBuiltSizes<SServer>},
    EntityRow<SCable>(false, {30, 2, 0}, 2),
    {"Assets", kelvo::scripting::type_hash<SAssets>(), ScriptClasses, SharedKind::None, false, false, {2, 11, 0}, 0,
     &RegisterAssetsClass, &StaticBuiltSizes<SAssets>},
    EntityRow<SCharacter>(true, {144, 2, 0}, 2),
    {"Events", kelvo::scripting::type_hash<SEvents>(), ScriptClasses, SharedKind::None, false, true, {2, 5, 0}, 0,
     &RegisterEventsClass, &StaticBuiltSizes<SEvents>},
    EntityRow<SGrenade>(true, {72, 2, 7}, 0),
    EntityRow<SMelee>(true, {70, 2, 0}, 0),
    EntityRow<SLight>(false, {51, 2, 0}, 2),
    EntityRow<SParticle>(false, {47, 2, 0}, 0),
    EntityRow<SPlayer>(true, {35, 2, 0}, 0),
    EntityRow<SProp>(true, {54, 2, 0}, 2),
    EntityRow<SStaticMesh>(false, {50, 2, 0}, 2),
    EntityRow<STextRender>(false, {55, 2, 0}, 2),
    EntityRow<STrigger>(true, {44, 2, 0}, 0),
    EntityRow<SVehicle>(true, {70, 2, 0}, 2),
    EntityRow<SWeapon>(true, {126, 2, 4}, 0),
    {"Package_S", kelvo::scripting::type_hash<SPackage>(), ServiceObject, SharedKind::None, false, false, {16, 2, 0},
     0, nullptr, nullptr},
    {"HTTP_S", kelvo::scripting::type_hash<SHTTP>(), ServiceObject, SharedKind::None, false, false, {4, 3, 0}, 0,
     nullptr, nullptr},
    {"Timer_I", kelvo::scripting::type_hash<STimer>(), ServiceObject, SharedKind::None, false, false, {6, 2, 0}, 0,
     nullptr, nullptr},
};
// Adding or removing a row without changing kScriptClassCount stops the build.
static_assert(std::size(kClassTable) == kelvo::scripting::kScriptClassCount);

// A package without an engine registers nothing and gets no error. Rows of other passes, and rows
// with a null registrar (the three service rows), are skipped. Nothing here runs the ServiceObject
// pass.
void RunPass(KelvoPackage& package, RegistrationPass pass)
{
    if (package.GetEngine() == nullptr)
        return;
    for (const ScriptClassSpec& spec : kClassTable)
        if (spec.pass == pass && spec.registrar != nullptr)
            spec.registrar(package);
}
} // namespace

std::span<const ScriptClassSpec> ScriptClassTable()
{
    return kClassTable;
}

// A linear search by exact name in table order. It returns null for an unknown name; otherwise it
// returns a pointer into the static table, which stays valid for the whole program.
const ScriptClassSpec* FindScriptClassSpec(const std::string& name)
{
    for (const ScriptClassSpec& spec : kClassTable)
        if (name == spec.name)
            return &spec;
    return nullptr;
}

void RegisterServerClasses(KelvoPackage& package)
{
    RunPass(package, ServerClasses);
}

void RegisterScriptClasses(KelvoPackage& package)
{
    RunPass(package, ScriptClasses);
}
} // namespace kelvo::api
