// The generic binding call: count checks, conversion order and positions, optionals and variadic
// tails, result conversion, rewrapping of failures, and properties.
#include "scripting/binding/Binding.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace kelvo::scripting;
using fakes::ErrorOf;
using kelvo::structs::Vector;

// Stand-ins for the wrapper classes (only this file defines them).
struct SActorBase
{
    // Written only through SetLocation. The class-adder test reads it back to prove that a method
    // declared on the base class was reached through the binding.
    Vector location;
    // The argument arrives as a single script number, which converts to a Vector with only X set,
    // so a call with 4 leaves location at {4, 0, 0}.
    void SetLocation(const Vector& v) { location = v; }
};

// Deriving from SActorBase gives &SCable::SetLocation the base class's member-pointer type, which
// AddFunction must still accept for the Cable class.
struct SCable : SActorBase
{
    // Counts the times the body of Setup was actually entered. The count and conversion tests
    // assert it does not move, which shows that every argument is converted before the method
    // runs.
    int calls = 0;
    std::vector<std::string> seen;
    // Holds the address of the bound string parameter, so the test can check that a const
    // std::string& parameter refers to the argument's own stored text. It is only compared, never
    // read after the call returns.
    const std::string* lastText = nullptr;

    int GetID() const { return 7; }
    // Three required parameters (a, b, c) are followed by five optionals. A call therefore needs
    // the object plus 3 to 8 arguments, and GetParameterCount reports 8.
    void Setup(float a, const std::string& b, Vector c, std::optional<float> d, std::optional<bool> e,
               std::optional<std::string> f, std::optional<ScriptValue> g, std::optional<SPlayer*> h)
    {
        ++calls;
        lastText = &b;
        // Records each parameter as text, with "-" for an empty optional. std::to_string prints
        // six decimals (1 becomes "1.000000"). g records its kind name, so Integer(1) shows as
        // "number".
        seen = {std::to_string(a), b, std::to_string(c.X), d ? "d" : "-", e ? "e" : "-", f ? *f : "-",
                g ? g->KindName() : "-", h ? "h" : "-"};
    }
    // The binding prefixes this message with "Error on calling method 'Fail': " and keeps it
    // catchable as std::runtime_error.
    void Fail() { throw std::runtime_error("This method is client-side only!"); }
    // The optional is engaged but holds a null pointer. The binding still returns a userdata typed
    // as SCharacter rather than nil.
    std::optional<SCharacter*> Holder() { return std::optional<SCharacter*>{nullptr}; }
    // Takes the raw ScriptValue unconverted and returns a double, so 0.1 must come back
    // bit-for-bit.
    double Echo(ScriptValue v) { return v.GetNumber(); }
    // Both the parameter and the result are float, so 0.1 returns as static_cast<double>(0.1f),
    // not as 0.1.
    float Narrow(float f) { return f; }
};

struct SPackage
{
    std::vector<ScriptValue> rest;
    // Two required strings are followed by a variadic tail, which Signature counts as one
    // optional. The minimum is therefore 2 arguments after the object, and the result is how many
    // values landed in the tail.
    ScriptValue Call(const std::string&, const std::string&, ScriptVariadicArray<ScriptValue> r)
    {
        rest = r.values;
        return ScriptValue::Integer(static_cast<std::int64_t>(rest.size()));
    }
};

struct SWeapon
{
    // Starts at 10, which the first Get in Properties reads back.
    int clip = 10;
    float spread = 1.0f;
    int GetClip() { return clip; }
    // Takes an int, so a script number 2.9 is truncated and clip becomes 2.
    void SetClip(int v) { clip = v; }
    float GetSpread() { return spread; }
    // Takes a float, so a script Integer(3) arrives as 3.0f.
    void SetSpread(float v) { spread = v; }
};

namespace
{
// Globals, because Warn is bound as a plain function pointer and has nowhere else to put what it
// saw. The test resets g_WarnCalls before relying on it.
std::string g_Warned;
int g_WarnCalls = 0;
void Warn(const std::string& text)
{
    ++g_WarnCalls;
    g_Warned = text;
}
// Bound as a static member, so it takes no object. Its name parameter is reported as the 1st
// parameter, whereas a free function's first parameter is reported as the 0th. It returns true
// only for "go" with exactly one tail value.
bool EventsCall(const std::string& name, ScriptVariadicArray<ScriptValue> rest)
{
    return name == "go" && rest.Size() == 1;
}
// One required parameter and six optionals give a parameter count of 7. The unordered_map result
// becomes a script map whose keys are ScriptValue strings, and "headers" is 0 whenever the last
// optional was left out.
std::unordered_map<std::string, ScriptValue> RequestSync(const std::string& uri, std::optional<std::string>,
                                                         std::optional<std::string>, std::optional<std::string>,
                                                         std::optional<std::string>, std::optional<bool>,
                                                         std::optional<std::unordered_map<std::string, std::string>> headers)
{
    return {{"uri", ScriptValue::String(uri)}, {"headers", ScriptValue::Integer(headers ? 1 : 0)}};
}

// Wraps the cable as a userdata of its own class. Member bindings take it as argument 0, which
// error texts call the 0th parameter.
ScriptValue Self(SCable& c)
{
    return ScriptValue::From(&c);
}
using kelvo::scripting::fakes::S;
// Builds a Number-kind value, as opposed to ScriptValue::Integer.
ScriptValue N(double d)
{
    return ScriptValue::Number(d);
}
} // namespace

TEST(Binding, SignatureFacts)
{
    using binding::Signature;
    // An empty signature has no optionals and no tail.
    static_assert(Signature<>::optionalCount == 0 && !Signature<>::variadic);
    // The variadic tail counts as one optional.
    static_assert(Signature<const std::string&, const std::string&, ScriptVariadicArray<ScriptValue>>::optionalCount == 1);
    static_assert(Signature<const std::string&, const std::string&, ScriptVariadicArray<ScriptValue>>::variadic);
    static_assert(Signature<int, std::optional<float>, std::optional<float>, std::optional<float>>::optionalCount == 3);
    // optionalCount counts only trailing optionals, so an optional followed by a required
    // parameter gives 0.
    static_assert(Signature<std::optional<int>, int>::optionalCount == 0); // an optional before a required one
    auto setup = MakeMemberFunction("Setup", &SCable::Setup);
    // The count excludes the object argument.
    EXPECT_EQ(setup->GetParameterCount(), 8);
    EXPECT_TRUE(setup->IsClassMember());
    EXPECT_FALSE(setup->IsStatic());
    EXPECT_FALSE(setup->IsReserved());
    EXPECT_FALSE(setup->IsConstructor());
    auto sync = MakeMemberStaticFunction("RequestSync", &RequestSync);
    EXPECT_EQ(sync->GetParameterCount(), 7);
    EXPECT_TRUE(sync->IsStatic());
    auto warn = MakeFunction("__Warning", &Warn);
    EXPECT_EQ(warn->GetParameterCount(), 1);
    EXPECT_FALSE(warn->IsClassMember());
    EXPECT_FALSE(warn->IsStatic());
}

// Argument-count errors are thrown as std::invalid_argument without the "Error on calling method"
// prefix. None of these cases may enter Setup.
TEST(Binding, CountErrorsAreNeverRewrapped)
{
    SCable cable;
    SPackage pkg;
    auto getId = MakeMemberFunction("GetID", &SCable::GetID);
    auto setup = MakeMemberFunction("Setup", &SCable::Setup);
    auto call = MakeMemberFunction("Call", &SPackage::Call);
    auto events = MakeMemberStaticFunction("Call", &EventsCall);
    auto warn = MakeFunction("__Warning", &Warn);
    const ScriptValue p = ScriptValue::From(&pkg);
    // The object plus nine numbers is one more than Setup's eight parameters, which triggers the
    // "Expected only 8" text.
    std::vector<ScriptValue> nine{Self(cable)};
    for (int i = 0; i < 9; ++i)
        nine.push_back(N(1));

    // Too few arguments gives "Expected at least <required>", even for __Warning, which has no
    // optionals. Too many gives "Expected only <max>". An empty call to a member method fails on
    // the missing object before any count is checked.
    const struct
    {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { getId->Call({Self(cable), N(1)}); }, "Incorrect number of arguments. Method 'GetID'. Expected only 0, got 1."},
        // A method given no object at all says so, not that it got 0 of 0 arguments.
        {[&] { getId->Call({}); }, "Method 'GetID' expected an object, called with '.' instead of ':'?"},
        {[&] { setup->Call({Self(cable), N(1), S("b")}); },
         "Incorrect number of arguments. Method 'Setup'. Expected at least 3, got 2."},
        {[&] { setup->Call(nine); }, "Incorrect number of arguments. Method 'Setup'. Expected only 8, got 9."},
        {[&] { setup->Call({}); }, "Method 'Setup' expected an object, called with '.' instead of ':'?"},
        {[&] { call->Call({p, S("a")}); }, "Incorrect number of arguments. Method 'Call'. Expected at least 2, got 1."},
        {[&] { events->Call({}); }, "Incorrect number of arguments. Method 'Call'. Expected at least 1, got 0."},
        {[&] { warn->Call({}); }, "Incorrect number of arguments. Method '__Warning'. Expected at least 1, got 0."},
        {[&] { warn->Call({S("a"), S("b")}); }, "Incorrect number of arguments. Method '__Warning'. Expected only 1, got 2."},
    };
    // ErrorOf catches only std::invalid_argument here, so an error of any other type escapes and
    // fails the test.
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf<std::invalid_argument>(c.call), c.text);
    EXPECT_EQ(cable.calls, 0);
}

TEST(Binding, OptionalsAreEmptyWhenLeftOutAndConvertedWhenGiven)
{
    SCable cable;
    auto setup = MakeMemberFunction("Setup", &SCable::Setup);
    // Setup returns void, which the binding turns into nil. The number 5 converts to Vector{5, 0,
    // 0}, so seen[2] is "5.000000".
    EXPECT_TRUE(setup->Call({Self(cable), N(1), S("b"), N(5)}).IsNil());
    EXPECT_EQ(cable.seen, (std::vector<std::string>{"1.000000", "b", "5.000000", "-", "-", "-", "-", "-"}));

    // Explicit nil: left out for ScriptValue and players, an error for the others.
    setup->Call({Self(cable), N(1), S("b"), N(5), N(2), ScriptValue::Boolean(true), S("f"), ScriptValue(), ScriptValue()});
    // The trailing nils for g and h count as left out, because nil is accepted as empty for
    // ScriptValue and player optionals.
    EXPECT_EQ(cable.seen, (std::vector<std::string>{"1.000000", "b", "5.000000", "d", "e", "f", "-", "-"}));
    // An Integer given for the ScriptValue optional keeps its value, and its kind name reads
    // "number".
    setup->Call({Self(cable), N(1), S("b"), N(5), N(2), ScriptValue::Boolean(true), S("f"), ScriptValue::Integer(1)});
    EXPECT_EQ(cable.seen[6], "number");
    // Positions count from the object at 0, so e, the fifth declared parameter, is the 5th
    // parameter. Nil is rejected for a bool optional.
    EXPECT_EQ(ErrorOf([&] { setup->Call({Self(cable), N(1), S("b"), N(5), N(2), ScriptValue(), S("f")}); }),
              "Error on calling method 'Setup': Expected 'boolean', got 'nil' in the 5th parameter.");
    EXPECT_EQ(ErrorOf([&] { setup->Call({Self(cable), N(1), S("b"), N(5), N(2), ScriptValue::Boolean(false), ScriptValue()}); }),
              "Error on calling method 'Setup': Expected 'string', got 'nil' in the 6th parameter.");

    // A text parameter taken by const reference reads the argument's own payload.
    const std::vector<ScriptValue> args{Self(cable), N(1), S("payload"), N(5)};
    setup->Call(args);
    // Passing a named vector keeps args[2] alive during the call, so its address can be compared
    // with the one Setup recorded.
    EXPECT_EQ(cable.lastText, &args[2].GetString());
}

TEST(Binding, ConversionsRunLeftToRightAndFailuresAreRewrapped)
{
    SCable cable;
    SPackage pkg;
    auto setup = MakeMemberFunction("Setup", &SCable::Setup);
    auto fail = MakeMemberFunction("Fail", &SCable::Fail);
    const int before = cable.calls;
    // Conversion stops at the first failure, position 1. The Boolean placed at position 3 is never
    // examined, and Setup is not entered.
    EXPECT_EQ(ErrorOf([&] { setup->Call({Self(cable), S("x"), N(2), ScriptValue::Boolean(true)}); }),
              "Error on calling method 'Setup': Expected 'number', got 'string' in the 1st parameter.");
    // A userdata of another class is rejected as the object, and the text shows the kind
    // "userdata".
    EXPECT_EQ(ErrorOf([&] { setup->Call({ScriptValue::From(&pkg), N(1), S("b"), N(1)}); }),
              "Error on calling method 'Setup': Expected 'Cable', got 'userdata' in the 0th parameter.");
    EXPECT_EQ(ErrorOf([&] { setup->Call({ScriptValue(), N(1), S("b"), N(1)}); }),
              "Error on calling method 'Setup': Expected 'Cable', got 'nil' in the 0th parameter.");
    // A null pointer of the right class is refused just like a foreign userdata.
    SCable* detached = nullptr;
    EXPECT_EQ(ErrorOf([&] { setup->Call({ScriptValue::From(detached), N(1), S("b"), N(1)}); }),
              "Error on calling method 'Setup': Expected 'Cable', got 'userdata' in the 0th parameter.");
    EXPECT_EQ(cable.calls, before);
    // A failure from inside the method keeps its exception type and gains the method prefix.
    const std::string failed = ErrorOf<std::runtime_error>([&] { fail->Call({Self(cable)}); });
    EXPECT_EQ(failed, "Error on calling method 'Fail': This method is client-side only!");

    // The free function passes its conversion error through unchanged and logs nothing.
    auto warn = MakeFunction("__Warning", &Warn);
    // Reset because g_WarnCalls is global and outlives each test.
    g_WarnCalls = 0;
    // A function added with MakeFunction reports no method prefix and numbers its first parameter
    // as 0th.
    EXPECT_EQ(ErrorOf([&] { warn->Call({N(3)}); }), "Expected 'string', got 'number' in the 0th parameter.");
    EXPECT_EQ(g_WarnCalls, 0);
    warn->Call({S("hello")});
    EXPECT_EQ(g_Warned, "hello");
}

TEST(Binding, VariadicTailsAndStaticPositions)
{
    SPackage pkg;
    auto call = MakeMemberFunction("Call", &SPackage::Call);
    const ScriptValue p = ScriptValue::From(&pkg);
    // With exactly the two required strings, the tail is empty and Call returns 0.
    EXPECT_EQ(call->Call({p, S("a"), S("b")}).GetInteger(), 0);
    // Ten integers 0 to 9 follow the object. Slots 1 and 2 are then overwritten by the two
    // strings, so the tail holds Integers 2 to 9, which is 8 values.
    std::vector<ScriptValue> ten{p};
    for (int i = 0; i < 10; ++i)
        ten.push_back(ScriptValue::Integer(i));
    ten[1] = S("a");
    ten[2] = S("b");
    EXPECT_EQ(call->Call(ten).GetInteger(), 8);
    EXPECT_EQ(pkg.rest.front().GetInteger(), 2);
    EXPECT_EQ(pkg.rest.back().GetInteger(), 9);

    auto events = MakeMemberStaticFunction("Call", &EventsCall);
    // The variadic tail counts as one parameter beside name.
    EXPECT_EQ(events->GetParameterCount(), 2);
    EXPECT_TRUE(events->Call({S("go"), N(1)}).GetBoolean());
    // Static bindings number their first parameter as the 1st.
    EXPECT_EQ(ErrorOf([&] { events->Call({N(1)}); }),
              "Error on calling method 'Call': Expected 'string', got 'number' in the 1st parameter.");

    auto sync = MakeMemberStaticFunction("RequestSync", &RequestSync);
    // Only the URI is given, so all six optionals are empty.
    const ScriptValue result = sync->Call({S("http://x")});
    EXPECT_EQ(result.GetMap()->at(S("uri")).GetString(), "http://x");
    EXPECT_EQ(result.GetMap()->at(S("headers")).GetInteger(), 0);
    // An explicit nil is not "left out" for a string optional, so the 2nd parameter fails.
    EXPECT_EQ(ErrorOf([&] { sync->Call({S("u"), ScriptValue()}); }),
              "Error on calling method 'RequestSync': Expected 'string', got 'nil' in the 2nd parameter.");
}

TEST(Binding, ResultsAndNumbersKeepTheirValues)
{
    SCable cable;
    auto holder = MakeMemberFunction("Holder", &SCable::Holder);
    const ScriptValue h = holder->Call({Self(cable)});
    EXPECT_EQ(h.Kind(), ScriptValueKind::Userdata); // engaged with null: still a userdata
    EXPECT_EQ(h.GetUserdata().typeId, type_hash<SCharacter>());
    auto echo = MakeMemberFunction("Echo", &SCable::Echo);
    // A double result is returned as a Number with no narrowing.
    EXPECT_EQ(echo->Call({Self(cable), N(0.1)}).GetNumber(), 0.1);
    auto narrow = MakeMemberFunction("Narrow", &SCable::Narrow);
    // The float parameter narrows 0.1, and the widened float is what comes back.
    EXPECT_EQ(narrow->Call({Self(cable), N(0.1)}).GetNumber(), static_cast<double>(0.1f));
    EXPECT_EQ(MakeMemberFunction("GetID", &SCable::GetID)->Call({Self(cable)}).GetInteger(), 7);
}

TEST(Binding, ClassAddersBindInheritedMethods)
{
    FunctionList list;
    Namespace root(nullptr);
    // RegisterClass may add bindings of its own, so own records that count and the later indexes
    // are offsets from it.
    auto* cls = root.RegisterClass<SCable>("Cable");
    const std::size_t own = cls->GetFunctions().size();
    cls->AddFunction("SetLocation", &SCable::SetLocation); // declared on the base
    cls->AddFunction("GetID", &SCable::GetID);
    cls->AddStaticFunction("Call", &EventsCall);
    root.AddFunction("__Warning", &Warn);
    // Only the two instance adders count here. The static and namespace adders go to other lists.
    ASSERT_EQ(cls->GetFunctions().size(), own + 2);
    SCable cable;
    // Index own is the first added binding, SetLocation. Its single number becomes a Vector.
    cls->GetFunctions()[own]->Call({Self(cable), ScriptValue::Number(4)});
    EXPECT_EQ(cable.location, (Vector{4, 0, 0}));
    EXPECT_EQ(cls->GetStaticFunctions().back()->GetName(), "Call");
    EXPECT_EQ(root.functions.back()->GetName(), "__Warning");
}

TEST(Binding, Properties)
{
    SWeapon weapon;
    const ScriptValue w = ScriptValue::From(&weapon);
    // A getter and setter make a writable property. readOnly gets only a getter.
    auto clip = MakeMemberProperty("ClipCapacity", &SWeapon::GetClip, &SWeapon::SetClip);
    auto spread = MakeMemberProperty("Spread", &SWeapon::GetSpread, &SWeapon::SetSpread);
    auto readOnly = MakeMemberProperty("Spread", &SWeapon::GetSpread);

    EXPECT_EQ(clip->Get(w).GetInteger(), 10);
    // The int setter truncates 2.9 to 2.
    clip->Set(w, N(2.9));
    EXPECT_EQ(weapon.clip, 2);
    spread->Set(w, ScriptValue::Integer(3));
    EXPECT_EQ(weapon.spread, 3.0f);
    // A float getter yields a Number kind, not an Integer.
    EXPECT_EQ(spread->Get(w).Kind(), ScriptValueKind::Number);
    EXPECT_EQ(readOnly->Get(w).GetNumber(), 3.0);

    // A read-only property refuses a write before converting anything, even when the object is
    // nil, and throws std::invalid_argument.
    EXPECT_EQ(ErrorOf<std::invalid_argument>([&] { readOnly->Set(w, N(1)); }), "This property cannot be written to");
    EXPECT_EQ(ErrorOf<std::invalid_argument>([&] { readOnly->Set(ScriptValue(), S("x")); }),
              "This property cannot be written to");
    // Property conversions report position -1, which prints as "-1th", and carry no method prefix.
    EXPECT_EQ(ErrorOf([&] { clip->Set(w, S("x")); }), "Expected 'number', got 'string' in the -1th parameter.");
    EXPECT_EQ(ErrorOf([&] { clip->Set(ScriptValue(), N(1)); }), "Expected 'Weapon', got 'nil' in the -1th parameter.");
    EXPECT_EQ(ErrorOf([&] { clip->Get(ScriptValue::Integer(1)); }),
              "Expected 'Weapon', got 'number' in the -1th parameter.");
    // A null typed pointer is rejected on Get as a plain userdata.
    SWeapon* detached = nullptr;
    EXPECT_EQ(ErrorOf([&] { clip->Get(ScriptValue::From(detached)); }),
              "Expected 'Weapon', got 'userdata' in the -1th parameter.");
    // The failed Sets above left both fields as the last successful Sets made them.
    EXPECT_EQ(weapon.clip, 2);
    EXPECT_EQ(weapon.spread, 3.0f);
}
