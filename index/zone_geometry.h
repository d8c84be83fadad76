// The zone sizes that the index's maps are laid out for: TINY and SMALL
// zones as 4 KiB pages make them. A zone of any other size (other pages)
// is kept in a free tree instead, which works for any layout.
#ifndef ZU_INDEX_ZONE_GEOMETRY_H
#define ZU_INDEX_ZONE_GEOMETRY_H

#include <cstddef>
#include <cstdint>

#include "zu_malloc_internal.h"

namespace zu::index {

constexpr size_t kMapPage = 4096;
constexpr size_t kTinyZoneBytes = (TINY_ZONE_REQUEST / kMapPage + 1) * kMapPage;
constexpr size_t kSmallZoneBytes = (SMALL_ZONE_REQUEST / kMapPage + 1) * kMapPage;
// The maps have one bit per 16 bytes of the zone; a free block whose start
// or size is not a multiple of that is beyond them.
constexpr size_t kUnit = 16;
static_assert(kTinyZoneBytes == 12288 && kSmallZoneBytes == 413696);
static_assert(kTinyZoneBytes % (64 * kUnit) == 0 && kSmallZoneBytes % (64 * kUnit) == 0);

[[nodiscard]] inline uint32_t unit_of(const t_zone *zone, const t_block *block)
{
	return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(zone)) / kUnit);
}

[[nodiscard]] inline t_block *block_at(t_zone *zone, uint32_t unit)
{
	return reinterpret_cast<t_block *>(bytes(zone) + size_t{unit} * kUnit);
}

// True when the maps can hold this free block: its start and size are
// multiples of 16 (zones are page-aligned, so the address alone tells the
// offset's), and it is not empty (the block operations allow a free
// block of 0 bytes, though no entry point makes one).
[[nodiscard]] inline bool fits_units(const t_block *block)
{
	return ((reinterpret_cast<uintptr_t>(block) | block->size) & (kUnit - 1)) == 0 && block->size != 0;
}

}  // namespace zu::index

#endif
