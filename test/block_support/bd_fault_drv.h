// Test device with faults designed in: an in-memory disk opened by the name
// "fault://<disk name>" that fails given sectors or the Nth read or write, once or for
// good. Tests of the block layer and of the copy engine create a disk, add rules, open
// it through the block layer and check the codes, error texts and the bytes and offsets
// that reached the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

enum bd_fault_op : int {
    BD_FAULT_READ = 1,
    BD_FAULT_WRITE = 2,
};

struct bd_fault_rule {
    int op;                     // bd_fault_op
    int64_t first_sector = -1;  // a transfer touching [first, first + count) fails; -1: none
    int64_t sector_count = 1;
    int nth = 0;              // the nth transfer of op (1-based) fails, with persistent
                              // every one from the nth on; 0: none
    int code = -250;          // the verr code recorded (default: device i/o error)
    bool persistent = false;  // keeps failing after the first time
    // Reads as Linux returns them around a bad sector: a read that starts before the
    // sectors returns the bytes up to them (a short count, not a fault); one that starts
    // inside them fails.
    bool partial = false;
};

struct bd_fault_disk {
    std::string name;
    int32_t sector_size = 512;
    // What the disk says it is (bd_raw_info kind): 6 a fixed-size device (BD_KIND_BDEV), 3 a
    // stream (BD_KIND_STREAM: no size the copy engine expects to fill).
    int kind = 6;
    std::vector<unsigned char> data;
    std::vector<bd_fault_rule> rules;
    int reads = 0;   // transfers seen
    int writes = 0;  //
    int fired = 0;   // faults given
    // Successful writes in the order they reached the disk: offset and length.
    std::vector<std::pair<int64_t, uint32_t>> write_log;
    // Every delay_every-th transfer (reads and writes counted apart) first sleeps delay_us.
    int delay_every = 0;
    int delay_us = 0;
    // Called before each transfer with its op and 1-based number (outside the disk's lock):
    // tests raise a stop there.
    std::function<void(int op, int nth)> on_transfer;
};

// Registers the "fault" driver with the block layer (once; bd_init first).
void bd_fault_register();
// A new disk under name (replacing one of the same name); owned by the registry until
// bd_fault_disk_remove. Fresh disks are zero-filled.
bd_fault_disk* bd_fault_disk_create(const std::string& name, int64_t size,
                                    int32_t sector_size = 512);
void bd_fault_disk_remove(const std::string& name);
