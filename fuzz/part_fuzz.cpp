// Fuzzes the partition-table reader over a memory disk holding the input: any table of
// any family is read to its end without reading out of bounds or looping, and the list
// is either empty with a failure code or holds at least one entry with terminated names
// and a known table type. The first input byte picks the disk size (in 64 KiB steps, its
// low four bits); bit 0x20 writes the input at the end of the disk as well (where the
// backup GPT header lies), and bit 0x10 gives the GPT headers at sector 1 and at the
// last sector their right CRC-32s before the read, so that the fuzzer reaches the
// readers behind the checksums and not only the checks.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libblock/block.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_endian.h"
#include "libpart/libpart.h"
#include "libpart/libpart_dev.h"

namespace {

// Gives the GPT header at sector lba (512-byte sectors) the CRC-32s of its entry array
// (when the array lies on the disk and is at most 1 MiB) and of itself.
void seal(bd_dev* dev, uint64_t disk, uint64_t lba) {
    unsigned char h[512];
    if (bd_pread(dev, h, sizeof h, int64_t(lba * 512)) != int64_t(sizeof h) ||
        std::memcmp(h, "EFI PART", 8) != 0)
        return;
    const uint64_t array = load_le64(h + 72);
    const uint64_t len = uint64_t{load_le32(h + 80)} * load_le32(h + 84);
    if (array < disk / 512 && len <= (1u << 20) && len <= disk - array * 512) {
        std::vector<unsigned char> a(len + 1);
        if (bd_pread_buf(dev, a.data(), uint32_t(len), int64_t(array * 512)) == int64_t(len))
            store_le32(h + 88, hash_crc32(a.data(), len, 0));
    }
    const uint32_t hsize = load_le32(h + 12);
    if (hsize >= 92 && hsize <= sizeof h) {
        store_le32(h + 16, 0);
        store_le32(h + 16, hash_crc32(h, hsize, 0));
    }
    bd_pwrite(dev, h, sizeof h, int64_t(lba * 512));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    bd_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t disk = (size_t{data[0]} % 16 + 1) * 65536;
    const bool sealed = (data[0] & 0x10) != 0;
    const bool at_end = (data[0] & 0x20) != 0;
    ++data;
    --size;
    const std::string name = "dev://umem_disk?size=" + std::to_string(disk);
    errp e{};
    bd_dev* dev = bd_open2s(name.c_str(), 0x8004, nullptr, &e);
    FUZZ_EXPECT(dev != nullptr);
    if (size != 0)
        FUZZ_EXPECT(bd_pwrite(dev, data, static_cast<uint32_t>(size), 0) == int64_t(size));
    if (at_end && size != 0 && size <= disk)
        FUZZ_EXPECT(bd_pwrite(dev, data, static_cast<uint32_t>(size), int64_t(disk - size)) ==
                    int64_t(size));
    if (sealed) {
        seal(dev, disk, 1);
        seal(dev, disk, disk / 512 - 1);
    }
    libpart_info info{};
    char err[LIBPART_ERRBUF_SIZE];
    err[0] = '\0';
    const int r = libpart_get_dev(dev, &info, err);
    FUZZ_EXPECT(r == 0 || r == -1 || r == -2 || r == -3);
    if (r == 0) {
        FUZZ_EXPECT(info.count >= 1 && info.entries != nullptr);
        FUZZ_EXPECT(info.type <= LIBPART_DVH);
        FUZZ_EXPECT(info.sector_size == 512 && info.dev_size == disk);
        for (uint32_t i = 0; i < info.count; ++i)
            FUZZ_EXPECT(strnlen(info.entries[i]->name, LIBPART_NAME_SIZE) < LIBPART_NAME_SIZE);
    } else {
        FUZZ_EXPECT(info.count == 0 && info.entries == nullptr);
    }
    FUZZ_EXPECT(strnlen(err, sizeof err) < sizeof err);
    libpart_free(&info);
    bd_close(dev);
    return 0;
}
