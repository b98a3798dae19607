// What the cyclic garbage collector sees of a container, and how it empties
// one. Only the references kept between calls are shown: what a resolution
// under way holds belongs to its thread, and a reference the collector is not
// shown only keeps its object alive; one shown that the container does not own
// would free it early.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "core/container.hpp"

namespace quorix::core {

template <class Self>
auto ContainerInner::members_of(Self& self) noexcept {
    auto& [kept, providers, overrides, filled_layers, scratch, published, generation] = self;
    return std::tie(kept, providers, overrides, filled_layers, scratch, published, generation);
}

namespace {

// Each kind of member: `visit_member` shows the collector its strong references,
// `release_member` lets go of them (out of the member first, so a collection during a
// release never meets it half-released), `exchange_member` swaps it (by `swap` unless given).
template <class Member>
void exchange_member(Member& a, Member& b) noexcept { a.swap(b); }

int visit_member(const ProviderMap& map, visitproc visit, void* arg) noexcept {
    // A record a resolution under way shares is the map's all the same: the
    // map's reference is the one the container owns.
    for (const auto& [key, record] : map) {
        if (int stop = visit_reference(record->callable, visit, arg)) {
            return stop;
        }
        if (int stop = visit_reference(record->cached, visit, arg)) {
            return stop;
        }
    }
    return 0;
}
void release_member(ProviderMap& map) { ProviderMap().swap(map); }

int visit_member(const std::vector<ProviderMap>& layers, visitproc visit, void* arg) noexcept {
    for (const ProviderMap& layer : layers) {
        if (int stop = visit_member(layer, visit, arg)) {
            return stop;
        }
    }
    return 0;
}
// The layers from the bottom up, then the list of them.
void release_member(std::vector<ProviderMap>& layers) {
    for (ProviderMap& layer : layers) {
        release_member(layer);
    }
    std::vector<ProviderMap>().swap(layers);
}

// Plain data: no references.
int visit_member(const std::vector<std::size_t>&, visitproc, void*) noexcept { return 0; }
void release_member(std::vector<std::size_t>&) noexcept {}

// Holds no references, and only while a walk is laid out.
int visit_member(const ResolutionScratch&, visitproc, void*) noexcept { return 0; }
void release_member(ResolutionScratch&) noexcept {}
void exchange_member(ResolutionScratch& a, ResolutionScratch& b) noexcept { std::swap(a.levels, b.levels); }

int visit_member(const KeptRequests& kept, visitproc visit, void* arg) noexcept {
    return kept.visit_references(visit, arg);
}
void release_member(KeptRequests& kept) noexcept { kept.release(); }

// Holds what the maps and records hold too, or what only reads under way
// still see: the container's own references are shown through those.
int visit_member(const PublishedReads&, visitproc, void*) noexcept { return 0; }
void release_member(PublishedReads& published) { published.release_all(); }

int visit_member(const Generation&, visitproc, void*) noexcept { return 0; }
void release_member(Generation&) noexcept {}
// Both move past every generation either has seen, so no link, order or
// remembered key made against one state answers in the other.
void exchange_member(Generation& a, Generation& b) noexcept {
    const std::uint64_t next = std::max(a.value, b.value) + 1;
    a.value = next;
    b.value = next;
}

}  // namespace

ContainerInner::~ContainerInner() {
    std::apply([](auto&... member) { (release_member(member), ...); }, members_of(*this));
}

int ContainerInner::visit_references(visitproc visit, void* arg) const noexcept {
    int stop = 0;
    // Stops at the first member whose visit stops.
    std::apply([&](const auto&... member) { (void)(((stop = visit_member(member, visit, arg)) != 0) || ...); },
               members_of(*this));
    return stop;
}

void ContainerInner::swap_state(ContainerInner& other) noexcept {
    auto mine = members_of(*this);
    auto theirs = members_of(other);
    [&]<std::size_t... index>(std::index_sequence<index...>) {
        (exchange_member(std::get<index>(mine), std::get<index>(theirs)), ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(mine)>>());
}

void ContainerInner::advance_generation(Released& released) {
    // What was made against the old state is released with the lock free; a
    // failure to make room for it leaves everything as it was.
    kept_.empty_into(released.kept);
    // From here on nothing made against the old state answers: links and kept
    // requests answer only in their own generation; published reads are withdrawn.
    ++generation_.value;
    published_.unpublish();
}

void Container::clear_for_collector() {
    if (!try_acquire()) {
        return;
    }
    ContainerInner released;
    inner_.swap_state(released);
    leave();
    // `released` goes here, after the lock: whatever its finalizers do with
    // this container, they find it empty.
}

}  // namespace quorix::core
