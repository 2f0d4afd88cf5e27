/*
 * Checks that a 16-bit bootloader status word becomes a JSON object of twelve booleans: bits 0 to
 * 10 each under a fixed name, plus noAction, which is true only when the whole word is zero. A
 * default-built status has an empty name, and one built from 1 has the class name.
 */
#include <gtest/gtest.h>

#include <vector>

#include "coinboard/BootloaderStatus.h"

using CoinBoard::BootloaderStatus;

TEST(BootloaderStatus, NamedBitsAndNoAction)
{
    EXPECT_EQ(BootloaderStatus(0).toJson().dump(),
              R"({"codeNotFound":false,"downgrade":false,"errorGeneral":false,"invalidFwHeader":false,)"
              R"("noAction":true,"reinstall":false,"updateOk":false,"wrongBoard":false,"wrongBuild":false,)"
              R"("wrongFirmware":false,"wrongRevision":false,"wrongVersion":false})");
    EXPECT_EQ(BootloaderStatus().toJson(), BootloaderStatus(0).toJson());
    EXPECT_EQ(BootloaderStatus().getName(), "");
    EXPECT_EQ(BootloaderStatus(1).getName(), "CoinBoard::BootloaderStatus");

    const char* const names[] = {"updateOk", "errorGeneral", "codeNotFound", "invalidFwHeader",
                                 "wrongFirmware", "wrongBoard", "wrongRevision", "wrongVersion",
                                 "reinstall", "downgrade", "wrongBuild"};
    // Every combination of the named bits and one unnamed one, then each
    // unnamed bit alone.
    std::vector<unsigned> words;
    // Bound 0x1000 walks bits 0 to 11: all 2048 mixes of the eleven named bits, each with bit 11
    // clear and set.
    for (unsigned word = 0; word < 0x1000; ++word) {
        words.push_back(word);
    }
    // Bit 11 alone is already among the words above; the higher ones are new.
    for (unsigned bit = 11; bit < 16; ++bit) {
        words.push_back(1u << bit);
    }
    for (unsigned word : words) {
        const auto json = BootloaderStatus(static_cast<uint16_t>(word)).toJson();
        ASSERT_EQ(json.size(), 12u);
        // noAction follows the whole word, so 0x0800 gives false though no named bit is set.
        ASSERT_EQ(json.at("noAction").get<bool>(), word == 0) << word;
        for (unsigned bit = 0; bit < 11; ++bit) {
            ASSERT_EQ(json.at(names[bit]).get<bool>(), ((word >> bit) & 1) != 0) << word << ' ' << names[bit];
        }
    }

    // Bits 11-15 have no name, yet the word is not empty.
    const auto unnamed = BootloaderStatus(0x0800).toJson();
    for (const auto& member : unnamed.items()) {
        EXPECT_FALSE(member.value().get<bool>()) << member.key();
    }
    // 0x0101 sets bit 0 (updateOk) and bit 8 (reinstall).
    const auto both = BootloaderStatus(0x0101).toJson();
    EXPECT_TRUE(both["updateOk"]);
    EXPECT_TRUE(both["reinstall"]);
    EXPECT_FALSE(both["noAction"]);
}
