/*
 * Keeps a saved copy of the whole flash, writes it to a new backup file, and compares later
 * whole-flash reads with it everywhere except the 32 KB slot at m_slot. SaveBackup writes m_saved
 * to a file whose name carries a UTC timestamp and, if needed, a counter. OutsideChange fills
 * m_now with a fresh read. Restore chooses the sectors to rewrite from that m_now, so it must
 * follow a successful OutsideChange; it then calls OutsideChange again to confirm the result.
 */
#include "kit/flash_guard.h"

#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "device/raw_request.h"
#include "kit/driver_check_steps.h"
#include "sys/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Whole-flash reads in 1024-byte pieces: each request 32 bytes on a 32-byte boundary.
constexpr std::uint16_t kWholeSteps = kFlashSize / 1024;
// A backup name is tried with a counter when one of the same second exists.
constexpr int kNameTries = 100;

// The timestamp is UTC to the second. Attempt 0 adds no suffix and attempt 3 adds "-3" before
// ".bin", so names made within the same second still differ.
std::string BackupName(const std::string& folder, std::uint32_t adapter, int attempt)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return folder + "/velflash-check-driver-backup-" + std::to_string(adapter) + "-" + stamp
           + (attempt ? "-" + std::to_string(attempt) : std::string()) + ".bin";
}

[[nodiscard]] bool WriteNew(const std::string& path, const std::vector<std::uint8_t>& bytes, int* err)
{
    // O_EXCL makes open fail with EEXIST when the name is taken, which SaveBackup uses to move to
    // the next counter. O_NOFOLLOW refuses a symlink at the path, and mode 0600 lets only the
    // owner read the file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    // After a failed write the partly written file is removed, so no truncated backup is left
    // under the name.
    if (!WriteAll(fd, bytes.data(), bytes.size())) {
        *err = errno;
        close(fd);
        unlink(path.c_str());
        return false;
    }
    // fsync runs before close so the backup is on disk before the caller writes to flash. A
    // failure in either call also removes the file.
    if (fsync(fd) != 0 || close(fd) != 0) {
        *err = errno;
        unlink(path.c_str());
        return false;
    }
    return true;
}

} // namespace

FlashGuard::FlashGuard(std::vector<std::uint8_t> saved, std::uint32_t slot) : m_saved(std::move(saved)), m_slot(slot) {}

bool FlashGuard::SaveBackup(const std::string& folder, std::uint32_t adapter, std::string* err)
{
    // Only EEXIST moves on to the next counter. Any other error stops at once and reports the path
    // with the strerror text.
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const std::string path = BackupName(folder, adapter, attempt);
        int error = 0;
        if (WriteNew(path, m_saved, &error)) {
            // The absolute path is kept for the report. If realpath fails, the path as built is
            // used instead.
            char* real = realpath(path.c_str(), nullptr);
            m_backup = real ? real : path;
            std::free(real);
            return true;
        }
        if (error != EEXIST) {
            *err = path + ": " + std::strerror(error);
            return false;
        }
    }
    *err = "no new file name in " + folder;
    return false;
}

std::string FlashGuard::OutsideChange(bool* read)
{
    const RunningFlag running{1};
    *read = ReadWholeFlash(m_now, kWholeSteps, running) == WholeFlashRead::Read;
    if (!*read)
        return "the whole flash could not be read back";
    // Counts every byte outside the slot that differs from the saved copy and keeps the lowest
    // such offset. first starts at kFlashSize, which no index reaches, and is read only when
    // changed is above 0.
    std::size_t changed = 0;
    std::uint32_t first = kFlashSize;
    for (std::uint32_t i = 0; i < kFlashSize; ++i)
        if (!InSlot(i) && m_now[i] != m_saved[i]) {
            first = std::min(first, i);
            ++changed;
        }
    if (changed == 0)
        return {};
    return std::to_string(changed) + (changed == 1 ? " byte" : " bytes")
           + " outside the free slot changed, the first at " + OffsetText(first) + ": " + ByteText(m_saved[first])
           + " became " + ByteText(m_now[first]);
}

std::string FlashGuard::Restore(bool* restored)
{
    *restored = false;
    std::string sectors;
    // Visits whole sectors. A sector is skipped when its start lies in the slot or when its bytes
    // in m_now equal the saved ones.
    for (std::uint32_t sector = 0; sector < kFlashSize; sector += kSectorSize) {
        if (InSlot(sector)
            || std::equal(m_now.begin() + sector, m_now.begin() + sector + kSectorSize, m_saved.begin() + sector))
            continue;
        sectors += (sectors.empty() ? "" : ", ") + OffsetText(sector);
        const std::uint8_t* bytes = m_saved.data() + sector;
        // The sector's first byte last: a slot's image begins to count only once it is whole.
        if (!FlashEraseSector(sector) || !FlashWrite(sector + 1, bytes + 1, kSectorSize - 1)
            || !FlashWrite(sector, bytes, 1))
            return "writing the sector at " + OffsetText(sector) + " back from the backup failed";
    }
    // The second read also refreshes m_now, so a later Restore works from the new state.
    bool read = false;
    const std::string left = OutsideChange(&read);
    if (!left.empty())
        return "the sectors " + sectors + " were erased and programmed from the backup, but then " + left;
    *restored = true;
    return "the sectors " + sectors + " were erased, programmed from the backup and read back equal";
}
