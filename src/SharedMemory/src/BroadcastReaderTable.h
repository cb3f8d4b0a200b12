// The reader table of a broadcast region (layout in SharedMemoryLayout.h):
// which readers of this project are attached, what each has added to the
// read count since the last write, the message each last took, and whether
// its process still runs. One object per region object; it owns the table's
// mapping.
//
// Every operation except Attach and Detach is called with the region's named
// mutex held: the table, the read count and the message id then change
// together, and the writer's look sees them as one.
#pragma once

#include <cstdint>
#include <string>

#include "RegionHeader.h"
#include "veltro/os/NamedObjects.h"

class BroadcastReaderTable {
public:
    // The mapping name of the table of region `regionName`.
    static std::string MappingName(const std::string& regionName);

    // Maps the table of region `regionName`, making it when it does not exist
    // yet; false (and nothing held) when that fails.
    bool Attach(const std::string& regionName);
    void Detach();
    explicit operator bool() const { return static_cast<bool>(view_); }

    // ---- a reader

    // Takes a free slot, or else the slot of a reader whose process has
    // ended, for this process, with `messageId` as seen and the open as added
    // to the read count. -1 when every slot is held by a running reader.
    // `takenBack` receives what the ended reader had added to the read count
    // since the last write: the caller takes it out of the read count.
    int Claim(int32_t messageId, int32_t& takenBack);
    // The reader of `slot` has taken `messageId` (or given it up as broken);
    // `added` when it also added that take to the read count.
    void RecordTake(int slot, int32_t messageId, bool added);
    // Frees the slot; returns what its reader had added to the read count
    // since the last write, which the caller takes out of the read count.
    int32_t Release(int slot);

    // ---- the writer

    struct Counted {
        int32_t added = 0;   // what the readers of the table had added to the read count
        uint64_t slots = 0;  // one bit for each reader that added something: counted at the write
    };
    // At a write: takes every slot's additions back to 0.
    Counted TakeAdditions();
    // What the readers of the table have added to the read count since the
    // last write.
    int32_t AddedSinceWrite() const;
    // True when the reader of each slot of `slots` has taken `messageId`, has
    // left, or its process has ended.
    bool HaveTaken(uint64_t slots, int32_t messageId) const;

private:
    RegionFields::Word slotWord(uint32_t slot, uint32_t offset) const;
    bool ProcessEnded(uint32_t slot) const;

    veltro::os::FileMapping mapping_;
    veltro::os::MappedView view_;
};
