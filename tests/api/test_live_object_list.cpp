// The live-object list keeps announcement order across removals anywhere in it, also after the
// gaps were closed, and tells removed objects from live ones.
#include "scripting/api/LiveObjectList.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace
{
using kelvo::api::LiveObjectList;

struct Object : kelvo::api::LiveObjectSlot
{
    int value = 0;
};

std::string Order(const LiveObjectList<Object>& list)
{
    std::string out;
    for (Object* p : list)
        out += std::to_string(p->value) + ",";
    return out;
}

TEST(LiveObjectList, OrderSurvivesRemovalsAndCompaction)
{
    std::array<Object, 100> objects{};
    for (int i = 0; i < 100; ++i)
        objects[i].value = i;
    LiveObjectList<Object> list;
    for (Object& o : objects)
        list.push_back(&o);

    // The first, the last and a middle one; then most of the front half, which closes the gaps.
    EXPECT_TRUE(list.Remove(&objects[0]));
    EXPECT_TRUE(list.Remove(&objects[99]));
    EXPECT_TRUE(list.Remove(&objects[50]));
    EXPECT_FALSE(list.Remove(&objects[50]));
    for (int i = 1; i < 49; ++i)
        list.Remove(&objects[i]);
    for (int i = 51; i < 90; ++i)
        list.Remove(&objects[i]);
    EXPECT_EQ(Order(list), "49,90,91,92,93,94,95,96,97,98,");
    EXPECT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0]->value, 49);
    EXPECT_EQ(list.at(1)->value, 90);
    EXPECT_EQ(list.back()->value, 98);
    EXPECT_THROW(list.at(10), std::out_of_range);
    EXPECT_FALSE(list.Contains(&objects[0]));
    EXPECT_TRUE(list.Contains(&objects[49]));

    // New objects go last; a removal after an indexed read still finds its object.
    Object extra;
    extra.value = 1000;
    list.push_back(&extra);
    EXPECT_TRUE(list.Remove(&objects[90]));
    EXPECT_EQ(Order(list), "49,91,92,93,94,95,96,97,98,1000,");
    EXPECT_EQ(list.RemoveIf([](Object* p) { return p->value % 2 == 1; }), 5u);
    EXPECT_EQ(Order(list), "92,94,96,98,1000,");
    EXPECT_EQ(list.Snapshot(),
              (std::vector<Object*>{&objects[92], &objects[94], &objects[96], &objects[98], &extra}));
    // A removed object can go in again, last.
    EXPECT_FALSE(list.Contains(&objects[91]));
    list.push_back(&objects[91]);
    EXPECT_EQ(Order(list), "92,94,96,98,1000,91,");
}
} // namespace
