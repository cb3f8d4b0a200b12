/*
 * Tracks the readers of a broadcast region in a second shared mapping of fixed-size slots, so that
 * a writer can tell whose take is still outstanding. A reader claims a slot, records each take in
 * it and releases it when it leaves. At a write the writer collects and zeroes the additions, and
 * later passes the resulting slot bits to the check that those readers have taken the message. A
 * process word of 0 marks a slot as free.
 */
#include "BroadcastReaderTable.h"

#include "SharedMemoryI.h"
#include "SharedMemoryLayout.h"
#include "veltro/os/Process.h"
#include "veltro/os/Text.h"

using namespace SharedMemoryLayout;

static_assert(kReaderSlotCount <= 64, "the writer keeps one bit per slot");
static_assert(kReaderTableNameLength > kMaxRegionNameLength, "a region could meet its reader table");

std::string BroadcastReaderTable::MappingName(const std::string& regionName) {
    std::string name = regionName + kReaderTableSuffix;
    // Padding brings the name to at least kReaderTableNameLength, which is longer than a region
    // name may be, so no region can open this mapping as its own.
    if (name.size() < kReaderTableNameLength) name.append(kReaderTableNameLength - name.size(), '#');
    return "Local\\" + name;
}

bool BroadcastReaderTable::Attach(const std::string& regionName) {
    Detach();
    mapping_ = veltro::os::FileMapping::createOrOpen(veltro::os::widen(MappingName(regionName)), kReaderTableSize);
    if (mapping_) view_ = mapping_.map(kReaderTableSize);
    // When the mapping opened but the view failed, this closes the mapping too.
    if (!view_) Detach();
    return static_cast<bool>(view_);
}

void BroadcastReaderTable::Detach() {
    view_.unmap();
    mapping_.close();
}

RegionFields::Word BroadcastReaderTable::slotWord(uint32_t slot, uint32_t offset) const {
    return RegionFields::Word(reinterpret_cast<int32_t*>(view_.data() + slot * kReaderSlotSize + offset));
}

// Compares the start mark recorded at the claim with the one the process id has now. Recorded 5000
// and now 7000 means the id was reused, so the reader has ended; if either mark is 1 the two
// cannot be compared and the reader counts as running.
bool BroadcastReaderTable::ProcessEnded(uint32_t slot) const {
    const uint32_t process = static_cast<uint32_t>(slotWord(slot, kSlotProcessOffset).load());
    const uint32_t recorded = static_cast<uint32_t>(slotWord(slot, kSlotStartMarkOffset).load());
    const uint32_t now = veltro::os::processStartMark(process);
    if (now == 0) return true;
    // Another process of the same id; a mark of 1 says only that one runs.
    return now != 1 && recorded != 1 && now != recorded;
}

int BroadcastReaderTable::Claim(int32_t messageId, int32_t& takenBack) {
    takenBack = 0;
    if (!view_) return -1;
    int chosen = -1;
    for (uint32_t slot = 0; slot < kReaderSlotCount && chosen < 0; ++slot) {
        if (slotWord(slot, kSlotProcessOffset).load() == 0) chosen = static_cast<int>(slot);
    }
    // Slots of ended readers are sought only when none is free, since each check asks the
    // operating system about a process.
    for (uint32_t slot = 0; slot < kReaderSlotCount && chosen < 0; ++slot) {
        if (ProcessEnded(slot)) chosen = static_cast<int>(slot);
    }
    if (chosen < 0) return -1;
    const uint32_t slot = static_cast<uint32_t>(chosen);
    const uint32_t process = veltro::os::currentProcessId();
    // The open itself counts as one addition. If the ended reader had added 2, takenBack becomes 2
    // and the slot starts again at 1.
    takenBack = slotWord(slot, kSlotSinceWriteOffset).exchange(1);
    slotWord(slot, kSlotLastSeenOffset).store(messageId);
    slotWord(slot, kSlotStartMarkOffset).store(static_cast<int32_t>(veltro::os::processStartMark(process)));
    slotWord(slot, kSlotProcessOffset).store(static_cast<int32_t>(process));
    return chosen;
}

// A slot of -1, as a failed Claim returns, is ignored here and in Release.
void BroadcastReaderTable::RecordTake(int slot, int32_t messageId, bool added) {
    if (!view_ || slot < 0 || slot >= static_cast<int>(kReaderSlotCount)) return;
    slotWord(static_cast<uint32_t>(slot), kSlotLastSeenOffset).store(messageId);
    if (added) slotWord(static_cast<uint32_t>(slot), kSlotSinceWriteOffset).increment();
}

int32_t BroadcastReaderTable::Release(int slot) {
    if (!view_ || slot < 0 || slot >= static_cast<int>(kReaderSlotCount)) return 0;
    const uint32_t at = static_cast<uint32_t>(slot);
    slotWord(at, kSlotProcessOffset).store(0);
    slotWord(at, kSlotStartMarkOffset).store(0);
    slotWord(at, kSlotLastSeenOffset).store(0);
    return slotWord(at, kSlotSinceWriteOffset).exchange(0);
}

BroadcastReaderTable::Counted BroadcastReaderTable::TakeAdditions() {
    Counted counted;
    if (!view_) return counted;
    for (uint32_t slot = 0; slot < kReaderSlotCount; ++slot) {
        // Reading and zeroing are one step, so each addition is counted at one write only.
        const int32_t added = slotWord(slot, kSlotSinceWriteOffset).exchange(0);
        counted.added += added;
        // If slots 0 and 3 had added 1 and 2, added ends as 3 and slots as binary 1001.
        if (added > 0) counted.slots |= uint64_t{1} << slot;
    }
    return counted;
}

int32_t BroadcastReaderTable::AddedSinceWrite() const {
    int32_t added = 0;
    if (!view_) return added;
    for (uint32_t slot = 0; slot < kReaderSlotCount; ++slot) added += slotWord(slot, kSlotSinceWriteOffset).load();
    return added;
}

bool BroadcastReaderTable::HaveTaken(uint64_t slots, int32_t messageId) const {
    // Without a table there is no reader to wait for.
    if (!view_) return true;
    for (uint32_t slot = 0; slot < kReaderSlotCount; ++slot) {
        if ((slots & (uint64_t{1} << slot)) == 0) continue;
        // Left (the slot is free), taken, or gone with its process. A slot
        // taken over since by another reader shows that reader, which opened
        // after the write and so found the message as seen.
        if (slotWord(slot, kSlotProcessOffset).load() == 0) continue;
        if (slotWord(slot, kSlotLastSeenOffset).load() == messageId) continue;
        if (ProcessEnded(slot)) continue;
        return false;
    }
    return true;
}
