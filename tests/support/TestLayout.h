/*
 * Keeps the coin hardware layouts as raw string literals of XML, defined inline in a header so
 * that every test and fuzz target that includes it shares one definition of each constant. Each
 * layout names a currency and its coin values by channel, a coin limit, and then the devices:
 * optical sensor positions, carousels and hoppers by position, a coin box, an escrow with its
 * capacity, and a validator whose six lines each map to a channel with an inhibit flag.
 */
#pragma once

// The coin hardware layouts of the service's tests and fuzz targets. Xml:
// carousels 0 and 2, hopper 1, the optical sensors carousel_output (1) and
// coin_pocket (3), a coin box, an escrow and a validator.

namespace TestLayout {

inline const char* const Xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<coin>
    <currency>
        <name>EUR</name>
        <multi>100</multi>
        <coins>
            <value channel="1">10</value>
            <value channel="2">20</value>
            <value channel="3">50</value>
        </coins>
    </currency>
    <params>
        <coin_limit>60</coin_limit>
    </params>
    <devices>
        <opto>
            <position>carousel_output</position>
            <position>coin_pocket</position>
        </opto>
        <carousel position="0">
            <channel>1</channel>
            <capacity>100</capacity>
            <inhibit>false</inhibit>
        </carousel>
        <carousel position="2">
            <channel>2</channel>
            <capacity>100</capacity>
            <inhibit>false</inhibit>
        </carousel>
        <hopper position="1">
            <capacity>500</capacity>
            <inhibit>false</inhibit>
            <options>
                <require_id>false</require_id>
            </options>
        </hopper>
        <coinbox>
            <capacity>2000</capacity>
            <options>
                <require_id>false</require_id>
            </options>
        </coinbox>
        <escrow>
            <capacity>40</capacity>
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

// The widest machine the board serves: carousels 0 to 5, hoppers 0 to 2, an
// escrow of 80 coins (the most one board transaction can move), the optical
// sensor carousel_output, a coin box, an escrow and a validator.
inline const char* const WideXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<coin>
    <currency>
        <name>EUR</name>
        <multi>100</multi>
        <coins>
            <value channel="1">10</value>
            <value channel="2">20</value>
            <value channel="3">50</value>
        </coins>
    </currency>
    <params>
        <coin_limit>60</coin_limit>
    </params>
    <devices>
        <opto>
            <position>carousel_output</position>
        </opto>
        <carousel position="0">
            <channel>1</channel>
            <capacity>100</capacity>
            <inhibit>false</inhibit>
        </carousel>
        <carousel position="1">
            <channel>2</channel>
            <capacity>100</capacity>
            <inhibit>false</inhibit>
        </carousel>
        <carousel position="2">
            <channel>3</channel>
            <capacity>100</capacity>
            <inhibit>false</inhibit>
        </carousel>
        <carousel position="3">
            <channel>1</channel>
            <capacity>100</capacity>
            <inhibit>false</inhibit>
        </carousel>
        <carousel position="4">
            <channel>2</channel>
            <capacity>100</capacity>
            <inhibit>false</inhibit>
        </carousel>
        <carousel position="5">
            <channel>3</channel>
            <capacity>100</capacity>
            <inhibit>false</inhibit>
        </carousel>
        <hopper position="0">
            <capacity>500</capacity>
            <inhibit>false</inhibit>
            <options>
                <require_id>false</require_id>
            </options>
        </hopper>
        <hopper position="1">
            <capacity>500</capacity>
            <inhibit>false</inhibit>
            <options>
                <require_id>false</require_id>
            </options>
        </hopper>
        <hopper position="2">
            <capacity>500</capacity>
            <inhibit>false</inhibit>
            <options>
                <require_id>false</require_id>
            </options>
        </hopper>
        <coinbox>
            <capacity>2000</capacity>
            <options>
                <require_id>false</require_id>
            </options>
        </coinbox>
        <escrow>
            <capacity>80</capacity>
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

} // namespace TestLayout
