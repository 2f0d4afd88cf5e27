/*
 * Builds the XML coin layout the flow fixtures load: a CHF currency with the options' channels and
 * values, the coin limit, one carousel per listed position, any extra devices text, hopper 0, the
 * coin box, an escrow of capacity 10 and a validator whose first three lines are open and last
 * three inhibited. Capacities and the coin limit come from the options, and the result is returned
 * as one string.
 */
#include "support/FlowLayout.h"

#include <sstream>

namespace EngineTest {

std::string flowLayout(const FlowLayoutOptions& options)
{
    std::ostringstream xml;
    xml << R"(<?xml version="1.0" encoding="UTF-8"?>
<coin>
    <currency>
        <name>CHF</name>
        <multi>1</multi>
        <coins>
)";
    for (const auto& coin : options.coins) {
        // Each pair is written as channel and value: a pair (3, 50) gives <value
        // channel="3">50</value>.
        xml << "            <value channel=\"" << coin.first << "\">" << coin.second << "</value>\n";
    }
    xml << R"(        </coins>
    </currency>
    <params>
        <coin_limit>)"
        << options.coinLimit << R"(</coin_limit>
    </params>
    <devices>
)";
    for (const int position : options.carousels) {
        // Carousel 0 keeps channel 1; every other carousel takes channel 2.
        xml << "        <carousel position=\"" << position << "\">\n"
            << "            <channel>" << (position == 0 ? 1 : 2) << "</channel>\n"
            << "            <capacity>20</capacity>\n"
            << "            <inhibit>false</inhibit>\n"
            << "        </carousel>\n";
    }
    // Inserted verbatim between the carousels and the hopper, so it must already be whole device
    // elements.
    xml << options.extraDevices;
    xml << R"(        <hopper position="0">
            <capacity>)"
        << options.hopperCapacity << R"(</capacity>
            <inhibit>false</inhibit>
            <options>
                <require_id>false</require_id>
            </options>
        </hopper>
        <coinbox>
            <capacity>)"
        << options.coinboxCapacity << R"(</capacity>
            <options>
                <require_id>false</require_id>
            </options>
        </coinbox>
        <escrow>
            <capacity>10</capacity>
        </escrow>
        <validator>
            <options>
                <reject>false</reject>
                <line_0><channel>1</channel><inhibit>false</inhibit></line_0>
                <line_1><channel>2</channel><inhibit>false</inhibit></line_1>
                <line_2><channel>3</channel><inhibit>false</inhibit></line_2>
                <line_3><channel>4</channel><inhibit>true</inhibit></line_3>
                <line_4><channel>5</channel><inhibit>true</inhibit></line_4>
                <line_5><channel>6</channel><inhibit>true</inhibit></line_5>
            </options>
        </validator>
    </devices>
</coin>
)";
    return xml.str();
}

}  // namespace EngineTest
