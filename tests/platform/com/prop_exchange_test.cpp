// A property exchange in each of its directions, and the version stamp's rule.

#include <gtest/gtest.h>

#include "platform/com/prop_exchange.h"

namespace {

TEST(PropExchange, SavesLoadsAndResetsOneValue) {
    auto* bag = new CPropertyBag;
    LONG value = 42;
    CPropExchange save(bag, FALSE);
    EXPECT_TRUE(save.ExchangeVersion(0x00010000, TRUE));
    EXPECT_TRUE(PX_Long(&save, "Width", value, 7));
    EXPECT_EQ(bag->values["_Version"].lVal, 0x00010000);
    EXPECT_EQ(bag->values["Width"].lVal, 42);

    LONG loaded = 0;
    CPropExchange load(bag, TRUE);
    EXPECT_TRUE(load.ExchangeVersion(0x00010000, FALSE));
    EXPECT_TRUE(PX_Long(&load, "Width", loaded, 7));
    EXPECT_TRUE(PX_Long(&load, "Height", loaded = 1, 9));  // absent: the default
    EXPECT_EQ(loaded, 9);
    EXPECT_TRUE(load.Succeeded());

    CPropExchange reset(nullptr, TRUE);
    EXPECT_TRUE(PX_Long(&reset, "Width", value, 7));
    EXPECT_EQ(value, 7);
    bag->Release();
}

TEST(PropExchange, AnotherVersionLoadsOnlyWhenConversionIsAllowed) {
    auto* bag = new CPropertyBag;
    bag->values["_Version"] = VariantFromI4(0x00020000);
    CPropExchange strict(bag, TRUE);
    EXPECT_FALSE(strict.ExchangeVersion(0x00010000, FALSE));
    EXPECT_FALSE(strict.Succeeded());
    CPropExchange lenient(bag, TRUE);
    EXPECT_TRUE(lenient.ExchangeVersion(0x00010000, TRUE));
    EXPECT_EQ(lenient.GetVersion(), 0x00020000u);
    // A value of another type than the one asked for fails the load.
    bag->values["Width"] = VariantFromText("wide");
    LONG width = 0;
    EXPECT_FALSE(PX_Long(&lenient, "Width", width, 1));
    EXPECT_FALSE(lenient.Succeeded());
    bag->Release();
}

}  // namespace
