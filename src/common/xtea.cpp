/*
 * Enciphers and deciphers one 64-bit block with a 128-bit key. decipher runs the rounds of
 * encipher backwards, so it undoes encipher only with the same key and the same cycle count.
 */
#include "common/xtea.h"

namespace xtea {

void encipher(Block& block, const Key& key, unsigned cycles)
{
    uint32_t y = block[0];
    uint32_t z = block[1];
    uint32_t sum = 0;
    for (unsigned i = 0; i < cycles; ++i) {
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3u]);
        sum += Delta;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3u]);
    }
    block[0] = y;
    block[1] = z;
}

void decipher(Block& block, const Key& key, unsigned cycles)
{
    uint32_t y = block[0];
    uint32_t z = block[1];
    // sum starts where encipher's ended after cycles additions of Delta, wrapping modulo 2^32, and
    // each cycle undoes z's step before y's, the reverse of encipher.
    uint32_t sum = Delta * cycles;
    for (unsigned i = 0; i < cycles; ++i) {
        z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3u]);
        sum -= Delta;
        y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3u]);
    }
    block[0] = y;
    block[1] = z;
}

void encipher(Block& block, const Key& key)
{
    encipher(block, key, Cycles);
}

void decipher(Block& block, const Key& key)
{
    decipher(block, key, Cycles);
}

} // namespace xtea
