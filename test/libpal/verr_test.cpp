// Portable status codes: every one of the 259 codes with its exact text, the errno
// conversion in both directions (including the rows that do not go back the way they
// came), the warning and debug lines for unknown values, and the errno texts.
#include "libpal/comm/verr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "test_support.h"

namespace {

struct code_text {
    int code;
    const char* text;
};

// The published table, in its order.
const code_text kMessages[] = {
    {0, "Success."},
    {-1, "General failure - DON'T USE THIS!!!."},
    {-2, "Invalid parameter."},
    {-3, "Invalid magic or cookie."},
    {-4, "Invalid handle."},
    {-5, "Failed to lock the address range."},
    {-6, "Invalid memory pointer."},
    {-7, "Failed to patch the IDT."},
    {-8, "Memory allocation failed."},
    {-9, "Already loaded."},
    {-10, "Permission denied."},
    {-11, "Version mismatch."},
    {-12, "The request function is not implemented."},
    {-13, "Invalid flags was given."},
    {-14, "The request was aborted."},
    {-18, "Not equal."},
    {-19, "The specified path does not point at a symbolic link."},
    {-20, "Failed to allocate temporary memory."},
    {-21, "Invalid file mode mask (RTFMODE)."},
    {-22, "Incorrect call order."},
    {-23, "There is no TLS (thread local storage) available for storing the current thread."},
    {-24,
     "Failed to set the TLS (thread local storage) entry which points to our thread structure."},
    {-26, "Not able to allocate contiguous memory."},
    {-27, "No memory available for page table or page directory."},
    {-28, "Already initialized."},
    {-29, "The specified thread is dead."},
    {-30, "The specified thread is not waitable."},
    {-31, "Pagetable not present."},
    {-32, "Invalid context. Typically an API was used by the wrong thread."},
    {-33, "The per process timer is busy."},
    {-34, "Address conflict."},
    {-35, "Unresolved (unknown) host platform error."},
    {-36, "Invalid function."},
    {-37, "Not supported."},
    {-38, "Access denied."},
    {-39, "Call interrupted."},
    {-40, "Timeout."},
    {-41, "Buffer too small to save result."},
    {-42, "Data size overflow."},
    {-43, "Max threads number reached."},
    {-44, "Max process number reached."},
    {-45, "The recipient process has refused the signal."},
    {-46, "A signal is already pending."},
    {-47, "The signal being posted is not correct."},
    {-48, "The state changed. This is a generic error message and needs a context to make sense."},
    {-49, "Error while parsing UUID string."},
    {-50, "The specified process was not found."},
    {-51, "The process specified to a non-block wait had not exited."},
    {-52, "Retry the operation."},
    {-53, "Generic parse error."},
    {-54, "Value out of range."},
    {-55, "A numeric conversion encountered a value which was too big for the target."},
    {-56, "The number begin converted (string) contained no digits."},
    {-57, "Encountered a '-' during conversion to an unsigned value."},
    {-58, "Error while characters translation (unicode and so)."},
    {-59,
     "Encountered unicode code point which is reserved for use as endian indicator (0xffff or "
     "0xfffe)."},
    {-60, "Encountered unicode code point in the surrogate range (0xd800 to 0xdfff)."},
    {-61, "A string claiming to be UTF-8 is incorrectly encoded."},
    {-62, "A string claiming to be in UTF-16 is incorrectly encoded."},
    {-63, "Encountered a unicode code point which cannot be represented as UTF-16."},
    {-64, "Got an out of memory condition trying to allocate a string."},
    {-65, "Got an out of memory condition trying to allocate a UTF-16 (/UCS-2) string."},
    {-66, "Get an out of memory condition trying to allocate a code point array."},
    {-67, "Can't free the memory because it's used in mapping."},
    {-68, "The timer can't be started because it's already active."},
    {-69, "The timer can't be stopped because it's already suspended."},
    {-70, "The operation was cancelled by the user (copy) or another thread (local ipc)."},
    {-71, "Failed to initialize a memory object. Exactly what this means is OS specific."},
    {-72, "Out of memory condition when allocating memory with low physical backing."},
    {-73, "Out of memory condition when allocating physical memory (without mapping)."},
    {-74, "The address (virtual or physical) is too big."},
    {-75, "Failed to map a memory object."},
    {-76, "Trailing characters."},
    {-77, "Trailing spaces."},
    {-78, "Generic not found error."},
    {-79, "Generic invalid state error."},
    {-80, "Generic out of resources error."},
    {-81, "No more handles available, too many open handles."},
    {-82,
     "Preemption is disabled. The requested operation can only be performed when preemption is "
     "enabled."},
    {-83, "End of string."},
    {-84, "A page count is out of range."},
    {-85, "Generic object destroyed status."},
    {-86, "Generic dangling objects status."},
    {-87, "Invalid Base64 encoding."},
    {-88, "Return instigated by a callback or similar."},
    {-89, "Authentication failure."},
    {-90, "Not a power of two."},
    {-91, "Status code, typically given as a parameter, that isn't supposed to be used."},
    {-92, "Concurrent access to the object is not allowed."},
    {-93,
     "The caller does not have a reference to the object. This status is used when two threads is "
     "caught sharing the same object reference."},
    {-95, "Generic no change error."},
    {-96, "Out of memory condition when allocating executable memory."},
    {-97, "The alignment is not supported."},
    {-98, "Duplicate something."},
    {-99, "Something is missing."},
    {-100, "Unresolved (unknown) file i/o error."},
    {-101, "File/Device open failed."},
    {-102, "File not found."},
    {-103, "Path not found."},
    {-104, "Invalid (malformed) file/path name."},
    {-105, "The object in question already exists."},
    {-106, "Too many open files."},
    {-107, "Seek error."},
    {-108, "Seek below file start."},
    {-109, "Trying to seek on device."},
    {-110, "Reached the end of the file."},
    {-111, "Generic file read error."},
    {-112, "Generic file write error."},
    {-113, "Write protect error."},
    {-114, "Sharing violation, file is being used by another process."},
    {-115, "Unable to lock a region of a file."},
    {-116, "File access error, another process has locked a portion of the file."},
    {-117, "File or directory can't be created."},
    {-118, "Directory can't be deleted."},
    {-119, "Can't move file to another disk."},
    {-120, "The filename or extension is too long."},
    {-121, "Media not present in drive."},
    {-122, "The type of media was not recognized. Not formatted?."},
    {-123, "Can't unlock - region was not locked."},
    {-124, "Unrecoverable error: lock was lost."},
    {-125, "Can't delete directory with files."},
    {-126, "A directory operation was attempted on a non-directory object."},
    {-127, "A non-directory operation was attempted on a directory object."},
    {-128, "Tried to grow a file beyond the limit imposed by the process or the filesystem."},
    {-129, "No pending request the aio context has to wait for completion."},
    {-130,
     "The request could not be canceled or prepared for another transfer because it is still in "
     "progress."},
    {-131, "The request could not be canceled because it already completed."},
    {-132, "The I/O context couldn't be destroyed because there are still pending requests."},
    {-133,
     "The requests couldn't be submitted because that would exceed the capacity of the context."},
    {-134, "The request was canceled."},
    {-135, "The request wasn't submitted so it can't be canceled."},
    {-136, "A request was not prepared and thus could not be submitted."},
    {-137, "Not all requests could be submitted due to resource shortage."},
    {-138, "Device or resource is busy."},
    {-139, "A file operation was attempted on a non-file object."},
    {-140, "A non-file operation was attempted on a file object."},
    {-141, "Unexpected filesystem object type."},
    {-142,
     "A path does not start with a root speci"
     "fication."},
    {-143, "A path is relative, expected an absolute path."},
    {-144, "A path is not relative (start with root), expected an relative path."},
    {-145, "Zero length path."},
    {-146,
     "There are not enough events available on the host to create the I/O context. This exact "
     "meaning is host platform dependent."},
    {-147, "Invalid file head data."},
    {-148, "Invalid file baby data."},
    {-149, "The specified file is read only."},
    {-150, "Unresolved (unknown) disk i/o error."},
    {-151, "Invalid drive number."},
    {-152, "Disk is full."},
    {-153, "Disk was changed."},
    {-154, "Drive is locked."},
    {-155, "The specified disk or diskette cannot be accessed."},
    {-156, "Too many symbolic links."},
    {-157, "The OS does not support setting the time stamps on a symbolic link."},
    {-158, "The OS does not support changing the owner of a symbolic link."},
    {-159, "Symbolic link not allowed."},
    {-200, "Unresolved (unknown) search error."},
    {-201, "No more files found."},
    {-202, "No more search handles available."},
    {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
    {-225, "Internal error - this should never happen."},
    {-226, "Internal error no. 2."},
    {-227, "Internal error no. 3."},
    {-228, "Internal error no. 4."},
    {-229, "Internal error no. 5."},
    {-230, "Internal error: Unexpected status code."},
    {-231, "Internal error: Unexpected status code."},
    {-232, "Internal error: Unexpected status code."},
    {-233, "Internal error: Uninitialized status code. @remarks This is used by value elsewhere."},
    {-234, "Internal error: Supposedly unreachable default case in a switch."},
    {-250, "Device i/o error."},
    {-251, "Device i/o: Bad unit."},
    {-252, "Device i/o: Not ready."},
    {-253, "Device i/o: Bad command."},
    {-254, "Device i/o: CRC error."},
    {-255, "Device i/o: Bad length."},
    {-256, "Device i/o: Sector not found."},
    {-257, "Device i/o: General failure."},
    {-258, "Device i/o: No such device or address."},
    {-300, "Unresolved (unknown) pipe i/o error."},
    {-301, "Broken pipe."},
    {-302, "Bad pipe."},
    {-303, "Pipe is busy."},
    {-304, "No data in pipe."},
    {-305, "Pipe is not connected."},
    {-306, "More data available in pipe."},
    {-307, "Expected read pipe, got a write pipe instead."},
    {-308, "Expected write pipe, got a read pipe instead."},
    {-350, "Unresolved (unknown) semaphore error."},
    {-351, "Too many semaphores."},
    {-352, "Exclusive semaphore is owned by another process."},
    {-353, "The semaphore is set and cannot be closed."},
    {-354, "The semaphore cannot be set again."},
    {-355, "Attempt to release mutex not owned by caller."},
    {-356, "The semaphore has been opened too many times."},
    {-357, "The maximum posts for the event semaphore has been reached."},
    {-358, "The event semaphore has already been posted."},
    {-359, "The event semaphore has already been reset."},
    {-360, "The semaphore is in use."},
    {-361, "The previous ownership of this semaphore has ended."},
    {-362, "Failed to open semaphore by name - not found."},
    {-363, "Semaphore destroyed while waiting."},
    {-364, "Nested ownership requests are not permitted for this semaphore type."},
    {-365, "Deadlock detected."},
    {-366, "Ping-Pong listen or speak out of turn error."},
    {-367, "Tried to take a semaphore in a bad context."},
    {-368, "Wrong locking order detected."},
    {-369, "Wrong release order detected."},
    {-370, "Attempt to recursively enter a non-recursive lock."},
    {-371, "Invalid parameters passed to the lock validator."},
    {-372, "The lock validator detected a deadlock."},
    {-373,
     "The lock validator detected an existing deadlock. The deadlock was not caused by the current "
     "operation, but existed already."},
    {-374, "Not the lock owner according our records."},
    {-375, "An illegal lock upgrade was attempted."},
    {-376, "The thread is not a valid signaller of the event."},
    {-377, "Internal error in the lock validator or related components."},
    {-400, "Unresolved (unknown) network error."},
    {-401, "The network is busy or is out of resources."},
    {-402, "Net host name not found."},
    {-403, "Network path not found."},
    {-404, "General network printing error."},
    {-405, "The machine is not on the network."},
    {-406, "Name is not unique on the network."},
    {-436, "Operation in progress."},
    {-437, "Operation already in progress."},
    {-438, "Attempted socket operation with a non-socket handle. (This includes closed handles.)."},
    {-439, "Destination address required."},
    {-440, "Message too long."},
    {-441, "Protocol wrong type for socket."},
    {-442, "Protocol not available."},
    {-443, "Protocol not supported."},
    {-444, "Socket type not supported."},
    {-445, "Operation not supported."},
    {-446, "Protocol family not supported."},
    {-447, "Address family not supported by protocol family."},
    {-448, "Address already in use."},
    {-449, "Can't assign requested address."},
    {-450, "Network is down."},
    {-451, "Network is unreachable."},
    {-452, "Network dropped connection on reset."},
    {-453, "Software caused connection abort."},
    {-454, "Connection reset by peer."},
    {-455, "No buffer space available."},
    {-456, "Socket is already connected."},
    {-457, "Socket is not connected."},
    {-458, "Can't send after socket shutdown."},
    {-459, "Too many references: can't splice."},
    {-460, "Too many references: can't splice."},
    {-461, "Connection refused."},
    {-464, "Host is down."},
    {-465, "No route to host."},
    {-466, "Protocol error."},
    {-467, "Incomplete packet was submitted by guest."},
    {-600, "Invalid executable signature."},
    {-608, "Bad executable."},
    {-609, "Symbol (export) not found."},
    {-610, "Module not found."},
    {-619, "Code signing error."},
    {-901,
     "This indicates that the process does not have sufficient privileges to perform the "
     "operation."},
    {-902, "An account is restricted in a certain way."},
};

TEST(Verr, EveryCodeHasItsExactTextInTableOrder) {
    ASSERT_EQ(std::size(kMessages), VERRMSG_COUNT);
    log_capture cap;
    for (size_t i = 0; i < VERRMSG_COUNT; i++) {
        const auto& m = kMessages[i];
        EXPECT_STREQ(verr2str(m.code), m.text) << m.code;
        EXPECT_EQ(verrmsg[i].code, m.code) << i;
        EXPECT_STREQ(verrmsg[i].msg, m.text) << i;
    }
    EXPECT_EQ(verrmsg[VERRMSG_COUNT].msg, nullptr);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(Verr, UnknownCodeLogsAtDebugLevel) {
    for (int code : {-7777, -15, 1, 204, -903}) {
        log_capture cap;
        EXPECT_STREQ(verr2str(code), "Invalid error code");
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        char want[64];
        snprintf(want, sizeof want, "Invalid errno=%d (0x%x)\n", code, static_cast<unsigned>(code));
        EXPECT_EQ(lines[0].text, want);
        EXPECT_EQ(lines[0].flags, LOG2_DBG);
        EXPECT_EQ(lines[0].tag, "pal");
    }
    log_capture cap;
    verr2str(-7777);
    EXPECT_EQ(cap.text(), "Invalid errno=-7777 (0xffffe19f)\n");
}

struct errno_row {
    int eno;
    int to_verr;                  // os_verr_get(eno)
    std::vector<int> from_codes;  // the codes verr_2_posix turns into eno
};

// The published conversion table.
const errno_row kErrno[] = {
    {EPERM, -38, {-1, -38}},
    {ENOENT, -102, {-102}},
    {ESRCH, -50, {-50}},
    {EINTR, -39, {-39}},
    {EIO, -250, {-250}},
    {ENXIO, -258, {-252, -258}},
    {E2BIG, -42, {-42}},
    {ENOEXEC, -608, {-608}},
    {EBADF, -4, {-4}},
    {ECHILD, -50, {}},
    {EAGAIN, -52, {-52}},
    {ENOMEM, -8, {-8}},
    {EACCES, -38, {}},
    {EFAULT, -6, {-6}},
    {EBUSY, -138, {-138}},
    {EEXIST, -105, {-105}},
    {EXDEV, -119, {-119}},
    {ENODEV, -102, {}},
    {ENOTDIR, -103, {-103}},
    {EISDIR, -127, {-127}},
    {EINVAL, -2, {-2}},
    {ENFILE, -106, {}},
    {EMFILE, -106, {-106}},
    {ENOTTY, -36, {-36}},
    {ETXTBSY, -114, {-114}},
    {EFBIG, -128, {-128}},
    {ENOSPC, -152, {-152}},
    {ESPIPE, -109, {-109}},
    {EROFS, -113, {-113}},
    {EPIPE, -301, {-301}},
    {EDOM, -2, {}},
    {ERANGE, -2, {}},
    {EDEADLK, -365, {-365}},
    {ENOLCK, -115, {-115}},
    {ENODATA, -304, {-304}},
    {ENONET, -405, {-405}},
    {EPROTO, -466, {-466}},
    {ENAMETOOLONG, -120, {-120}},
    {EOVERFLOW, -42, {}},
    {ENOTUNIQ, -406, {-406}},
    {EBADFD, -4, {}},
    {EILSEQ, -58, {-58}},
    {ENOSYS, -12, {-12}},
    {ELOOP, -156, {-156}},
    {ERESTART, -39, {}},
    {ENOTEMPTY, -125, {-125}},
    {ENOTSOCK, -438, {-438}},
    {EDESTADDRREQ, -439, {-439}},
    {EMSGSIZE, -440, {-440}},
    {EPROTOTYPE, -441, {-441}},
    {ENOPROTOOPT, -442, {-442}},
    {EPROTONOSUPPORT, -443, {-443}},
    {ESOCKTNOSUPPORT, -444, {-444}},
    {EOPNOTSUPP, -37, {-37, -445}},
    {EPFNOSUPPORT, -446, {-446}},
    {EAFNOSUPPORT, -447, {-447}},
    {EADDRINUSE, -448, {-448}},
    {EADDRNOTAVAIL, -449, {-449}},
    {ENETDOWN, -450, {-450}},
    {ENETUNREACH, -451, {-451}},
    {ENETRESET, -452, {-452}},
    {ECONNABORTED, -453, {-453}},
    {ECONNRESET, -454, {-454}},
    {ENOBUFS, -455, {-455}},
    {EISCONN, -456, {-456}},
    {ENOTCONN, -457, {-457}},
    {ESHUTDOWN, -458, {-458}},
    {ETOOMANYREFS, -459, {-459}},
    {ETIMEDOUT, -40, {-40}},
    {ECONNREFUSED, -461, {-461}},
    {EHOSTDOWN, -464, {-464}},
    {EHOSTUNREACH, -465, {-465}},
    {EALREADY, -437, {-437}},
    {EINPROGRESS, -436, {-436}},
    {ECANCELED, -14, {-14}},
    {ENOMEDIUM, -121, {-121}},
    {EMEDIUMTYPE, -122, {-122}},
    {EDQUOT, -152, {}},
};

TEST(Verr, ErrnoToCode) {
    log_capture cap;
    std::set<int> known;
    for (const auto& r : kErrno) {
        EXPECT_EQ(os_verr_get(r.eno), r.to_verr) << strerrorname_np(r.eno);
        known.insert(r.eno);
    }
    EXPECT_EQ(os_verr_get(0), 0);
    EXPECT_TRUE(cap.lines().empty());
    // Every other errno value the system knows converts to -1 with one warning.
    for (int eno = 1; eno < 200; eno++) {
        if (known.count(eno) != 0 || strerrorname_np(eno) == nullptr)
            continue;
        cap.clear();
        EXPECT_EQ(os_verr_get(eno), -1) << strerrorname_np(eno);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "unkown eno=" + std::to_string(eno) + "\n");
        EXPECT_EQ(lines[0].flags, LOG2_WARN);
    }
}

TEST(Verr, CodeToErrno) {
    std::set<int> mapped;
    {
        log_capture cap;
        for (const auto& r : kErrno) {
            for (int code : r.from_codes) {
                EXPECT_EQ(verr_2_posix(code), r.eno) << code;
                mapped.insert(code);
            }
        }
        EXPECT_EQ(verr_2_posix(0), 0);
        EXPECT_EQ(verr_2_posix(-1), EPERM);  // without a message
        EXPECT_TRUE(cap.lines().empty());
    }
    // Every other code of the table gives EPERM after one warning.
    for (const auto& m : kMessages) {
        if (m.code == 0 || m.code == -1 || mapped.count(m.code) != 0)
            continue;
        log_capture cap;
        EXPECT_EQ(verr_2_posix(m.code), EPERM) << m.code;
        EXPECT_EQ(cap.text(), "unkown verrno = " + std::to_string(m.code) + "\n");
        ASSERT_EQ(cap.lines().size(), 1u);
        EXPECT_EQ(cap.lines()[0].flags, LOG2_WARN);
    }
}

// Both directions read one table: every errno the conversion knows goes to a code that
// comes back as an errno of the same code, with no warning on the way.
TEST(Verr, EveryConvertedErrnoComesBackWithItsCode) {
    log_capture cap;
    int known = 0;
    for (int eno = 1; eno < 200; eno++) {
        const int code = os_verr_get(eno);
        if (code == -1)
            continue;
        known++;
        const int back = verr_2_posix(code);
        EXPECT_EQ(os_verr_get(back), code) << strerrorname_np(eno) << " -> " << code;
    }
    EXPECT_EQ(known, 78);
    EXPECT_FALSE(cap.contains("unkown verrno")) << cap.text();
}

TEST(Verr, AsymmetricRows) {
    log_capture cap;
    // Several errno values share a code that goes back to one of them.
    EXPECT_EQ(verr_2_posix(os_verr_get(EACCES)), EPERM);
    EXPECT_EQ(verr_2_posix(os_verr_get(ECHILD)), ESRCH);
    EXPECT_EQ(verr_2_posix(os_verr_get(ENODEV)), ENOENT);
    EXPECT_EQ(verr_2_posix(os_verr_get(ENFILE)), EMFILE);
    EXPECT_EQ(verr_2_posix(os_verr_get(EDQUOT)), ENOSPC);
    EXPECT_EQ(verr_2_posix(os_verr_get(ERANGE)), EINVAL);
    EXPECT_EQ(verr_2_posix(os_verr_get(EOVERFLOW)), E2BIG);
    EXPECT_EQ(verr_2_posix(os_verr_get(ERESTART)), EINTR);
    // Two codes go to one errno.
    EXPECT_EQ(verr_2_posix(-445), EOPNOTSUPP);
    EXPECT_EQ(verr_2_posix(-37), EOPNOTSUPP);
    EXPECT_EQ(os_verr_get(EOPNOTSUPP), -37);
    EXPECT_EQ(verr_2_posix(-252), ENXIO);
    EXPECT_EQ(os_verr_get(ENXIO), -258);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(Verr, SetErrnoFromCode) {
    errno = 0;
    EXPECT_EQ(os_errno_set_verr(-40), ETIMEDOUT);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(os_verr_set(-14), ECANCELED);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(os_errno_set_verr(0), 0);
    EXPECT_EQ(errno, 0);
    log_capture cap;
    EXPECT_EQ(os_errno_set_verr(-70), EPERM);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(cap.count("unkown verrno = -70\n"), 1);
}

TEST(Verr, ErrnoTexts) {
    char want[256];
    {
        auto buf = std::make_unique<char[]>(64);
        EXPECT_STREQ(os_errno2str(0, buf.get(), 64), "ok");
        EXPECT_STREQ(os_errno2str(ENOENT, buf.get(), 64), strerror_r(ENOENT, want, sizeof want));
    }
    {
        // Cut to fit an exact-size buffer, then trimmed: "No such" + blank -> "No such".
        const char* full = strerror_r(ENOENT, want, sizeof want);
        ASSERT_EQ(strncmp(full, "No such ", 8), 0);
        auto buf = std::make_unique<char[]>(9);
        EXPECT_STREQ(os_errno2str(ENOENT, buf.get(), 9), "No such");
    }
    {
        // Nothing left of the text: the numeric form, which does not fit 1 byte either.
        auto buf = std::make_unique<char[]>(1);
        log_capture cap;
        EXPECT_STREQ(os_errno2str(ENOENT, buf.get(), 1), "");
        EXPECT_EQ(cap.count("need_size="), 1);
    }
    errno = EACCES;
    EXPECT_STREQ(os_last_error_str(), strerror_r(EACCES, want, sizeof want));
    EXPECT_EQ(errno, EACCES);
    EXPECT_STREQ(os_last_syserr_str(), strerror_r(EACCES, want, sizeof want));
    errno = 0;
    EXPECT_STREQ(os_last_error_str(), "ok");
    EXPECT_STREQ(os_errno_str(0), "ok");
    EXPECT_STREQ(os_errno_str(EPIPE), strerror_r(EPIPE, want, sizeof want));
    EXPECT_STREQ(os_errno_str(9999), strerror_r(9999, want, sizeof want));
    os_last_error_clear();
}

}  // namespace
