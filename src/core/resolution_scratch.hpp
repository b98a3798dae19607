// Scratch space of the walk's layout, kept by the container between calls so
// that a steady state allocates nothing. Only the lock holder uses it, and
// nothing run during a layout uses the container: one layout at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/provider.hpp"

namespace quorix::core {

// One key of the walk being laid out, closed after its dependencies' steps.
struct Level {
    static constexpr std::uint32_t no_make = UINT32_MAX;
    Provider* record;  // its effective record, marked as on the path
    std::uint32_t next_dependency;
    std::uint32_t first_argument;  // its entries of the plan's `arguments`, one per dependency
    std::uint32_t make;  // a singleton's `make` step, or no_make
};

struct ResolutionScratch {
    std::vector<Level> levels;  // the open levels, innermost last
    std::uint64_t layouts = 0;  // how many walks were laid out
};

// Closes the innermost level, clearing its path mark as a recursive call's end would.
inline void close_level(ResolutionScratch& scratch) noexcept {
    scratch.levels.back().record->links.on_path = false;
    scratch.levels.pop_back();
}

// Restores the scratch on every way out (a result, an error, an internal
// failure): the levels opened since are closed innermost first, and what an
// unusually deep walk made it keep is given back.
class ScratchFrame {
public:
    explicit ScratchFrame(ResolutionScratch& scratch) noexcept : scratch_(scratch) {}
    ScratchFrame(const ScratchFrame&) = delete;
    ScratchFrame& operator=(const ScratchFrame&) = delete;
    ~ScratchFrame() {
        while (!scratch_.levels.empty()) {
            close_level(scratch_);
        }
        if (scratch_.levels.capacity() > kept_levels) {
            std::vector<Level>().swap(scratch_.levels);
        }
    }

private:
    static constexpr std::size_t kept_levels = 4096;
    ResolutionScratch& scratch_;
};

}  // namespace quorix::core
