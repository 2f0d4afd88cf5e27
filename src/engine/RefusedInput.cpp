// A coin input whose cancel the board refused, for its flow's wait.

#include "engine/RefusedInput.h"

bool RefusedInput::note(uint64_t id, uint8_t k, Common::ErrorCode ec, std::chrono::steady_clock::duration grace)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A second note of the same input keeps the first grace deadline, so repeated refusals never
    // push the give-up time later.
    if (noted && noted->id == id && noted->index == k) {
        return false;
    }
    // Only one refusal is held: noting another input or transaction replaces it.
    noted = Noted {id, k, ec, std::chrono::steady_clock::now() + grace};
    return true;
}

std::optional<RefusedInput::Refusal> RefusedInput::of(uint64_t id, uint8_t k, bool open) const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!noted || noted->id != id || noted->index != k) {
        return std::nullopt;
    }
    if (!open) {
        // Clears the mutable note even in this const call.
        noted.reset();
        return std::nullopt;
    }
    // With grace 2s noted at time t, givenUp turns true from t+2s.
    return Refusal {noted->ec, std::chrono::steady_clock::now() >= noted->givenUpAt};
}

bool RefusedInput::in(uint64_t id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return noted && noted->id == id;
}

void RefusedInput::forget()
{
    std::lock_guard<std::mutex> lock(mutex);
    noted.reset();
}
