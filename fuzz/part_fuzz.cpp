// Fuzzes the partition-table reader over a memory disk holding the input: any table of
// any family is read to its end without reading out of bounds or looping, and the list
// is either empty with a failure code or holds at least one entry with terminated names
// and a known table type. The first input byte picks the disk size (in 64 KiB steps).
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "libblock/block.h"
#include "libpart/libpart.h"
#include "libpart/libpart_dev.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    bd_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t disk = (size_t{data[0]} % 16 + 1) * 65536;
    ++data;
    --size;
    const std::string name = "dev://umem_disk?size=" + std::to_string(disk);
    errp e{};
    bd_dev* dev = bd_open2s(name.c_str(), 0x8004, nullptr, &e);
    FUZZ_EXPECT(dev != nullptr);
    if (size != 0)
        FUZZ_EXPECT(bd_pwrite(dev, data, static_cast<uint32_t>(size), 0) == int64_t(size));
    libpart_info info{};
    char err[LIBPART_ERRBUF_SIZE];
    err[0] = '\0';
    const int r = libpart_get_dev(dev, &info, err);
    FUZZ_EXPECT(r == 0 || r == -1 || r == -2);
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
